// The host's API broker: hands out the host's object for each host API protocol.
//
// Every host API protocol derives from FxHostAPI and names itself in kProtocolName. The effect
// asks at each use, apiForProtocol<FxTimingAPI_v4>(), and gets null when the host does not
// offer that protocol (or no longer exists). Host objects are safe to call from any thread;
// what each call relies on is written at the protocol.
#pragma once

#include <memory>
#include <string_view>

class FxHostAPI {
 public:
  virtual ~FxHostAPI() = default;
};

class PROAPIAccessing {
 public:
  virtual ~PROAPIAccessing() = default;

  // The host's object for the protocol named `protocolName`, or null when not offered.
  virtual std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const = 0;

  template <class Protocol>
  std::shared_ptr<Protocol> apiForProtocol() const {
    return std::dynamic_pointer_cast<Protocol>(apiForProtocol(Protocol::kProtocolName));
  }
};
