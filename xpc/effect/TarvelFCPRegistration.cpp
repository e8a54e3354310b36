// The service's registration: the effect class the host may ask this service for. Part of the
// TarvelFCP program only (the registration of a bundle lives beside its executable).
#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <tarvel/fxplug/FxPrincipal.h>

namespace {

[[maybe_unused]] const bool kTarvelFCPPlugInRegistered = FxPrincipal::registerEffectClass(
    "TarvelFCPPlugIn", [](std::shared_ptr<PROAPIAccessing> apiManager) {
      return std::shared_ptr<FxTileableEffect>(TarvelFCPPlugIn::initWithAPIManager(apiManager));
    });

}  // namespace
