// The service principal: the registry of the effect classes this service offers, and the
// service loop that `main` hands the process to.
//
// A host that runs the effect in its own process makes instances through effectFactory(); a
// host that starts this service as a process of its own reaches them through
// startServicePrincipal(). The registry is safe to use from any thread (one mutex guards it).
#pragma once

#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Makes one effect instance for the host's API manager; null when the instance cannot be made.
using FxEffectFactory =
    std::function<std::shared_ptr<FxTileableEffect>(std::shared_ptr<PROAPIAccessing> apiManager)>;

class FxPrincipal {
 public:
  // Registers `className`; false (and nothing changes) when the name is taken or the factory
  // is empty.
  static bool registerEffectClass(std::string className, FxEffectFactory factory);
  // The factory registered under `className`; empty when none is.
  static FxEffectFactory effectFactory(std::string_view className);
  static std::vector<std::string> effectClassNames();

  // Runs the service until its host ends it, and returns then. A host that starts the service
  // hands it one end of a Unix socket pair of the sequenced-packet kind as standard input: the
  // service reads the host's first message (its protocol version), serves the host's calls into
  // the effect instances it makes here until the host closes the connection or sends SIGTERM
  // or SIGINT, and then tears every instance down in the order they were made. Standard input
  // of any other kind is only held: the service waits for its end or for one of the signals.
  static void startServicePrincipal();
};
