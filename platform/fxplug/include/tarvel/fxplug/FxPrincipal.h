// The service principal: the registry of the effect classes this service offers, and the
// service loop that `main` hands the process to.
//
// A host running the service in its own process makes instances through effectFactory(); the
// registry is safe to use from any thread (one mutex guards it).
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

  // Runs the service until its host ends it: the host holds the service's standard input
  // open while it needs the service and closes it (or sends SIGTERM or SIGINT) to end it.
  // Returns then. Requests over that connection are not served by this build: hosts here make
  // their instances in their own process through effectFactory().
  static void startServicePrincipal();
};
