// The service's side of one connection to a host: the effect instances the host made here, by
// the host's numbers, and the host's calls into them.
//
// Threads: calls arrive on the channel's threads, several at once; `mutex_` guards the table of
// instances and is never held while an instance is called.
#pragma once

#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/PROAPIAccessing.h>
#include <tarvel/fxwire/FxChannel.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class FxServiceSession : public std::enable_shared_from_this<FxServiceSession> {
 public:
  void setChannel(const std::shared_ptr<FxChannel>& channel);
  // Serves one call of the host (the channel's handler).
  FxWireArgs serve(FxIncomingCall& call);
  // Drops every instance, in the order the host made them.
  void tearDown();

 private:
  std::shared_ptr<FxTileableEffect> instance(uint64_t id) const;
  uint64_t instanceIDOf(const FxTileableEffect* effect) const;
  FxWireArgs create(const FxWireArgs& args);
  FxWireArgs release(const FxWireArgs& args);

  // An instance and the API manager it was made with: the effect holds its manager without
  // owning it (as it holds the host's), so the session owns it for the instance's life.
  struct Instance {
    std::shared_ptr<FxTileableEffect> effect;
    std::shared_ptr<PROAPIAccessing> apiManager;
  };
  static void drop(Instance& instance);

  mutable std::mutex mutex_;
  std::weak_ptr<FxChannel> channel_;
  std::map<uint64_t, Instance> instances_;
  std::map<const FxTileableEffect*, uint64_t> numbers_;  // the host's number of each instance
};
