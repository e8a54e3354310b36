// The host's API manager and API objects as a service in its own process reaches them: each
// call crosses to the host and waits for its answer there. A call that cannot reach the host
// (the connection has ended) answers as the host's own failure would: NO, the caller's starting
// value, no object.
#pragma once

#include <tarvel/fxplug/PROAPIAccessing.h>
#include <tarvel/fxwire/FxChannel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class FxTileableEffect;

// What every remote API object of one instance shares.
struct FxRemoteHost {
  std::weak_ptr<FxChannel> channel;
  uint64_t instanceID = 0;
  // The host's number for an instance of this service; 0 for one it does not know.
  std::function<uint64_t(const FxTileableEffect*)> instanceIDOf;

  // Calls the host; nothing when it cannot be reached.
  std::optional<FxWireArgs> call(FxWireOp op, FxWireArgs args) const;
};

class FxRemoteAPIManager final : public PROAPIAccessing {
 public:
  explicit FxRemoteAPIManager(std::shared_ptr<const FxRemoteHost> host);
  // Asks the host at each call, as the effect asks at each use: a protocol withheld a moment
  // ago may be offered now.
  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const override;

 private:
  std::shared_ptr<const FxRemoteHost> host_;
};
