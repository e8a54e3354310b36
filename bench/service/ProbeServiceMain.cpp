// The probe service: a plug-in service that offers only the benchmark's probe effect, so that
// the host's API is timed from a service process without the effect around it.
#include "ProbeEffect.h"

#include <tarvel/fxplug/FxPrincipal.h>

int main() {
  if (!FxPrincipal::registerEffectClass(
          ProbeEffect::kClassName, [](std::shared_ptr<PROAPIAccessing> apiManager) {
            return std::shared_ptr<FxTileableEffect>(std::make_shared<ProbeEffect>(apiManager));
          })) {
    return 1;
  }
  FxPrincipal::startServicePrincipal();
  return 0;
}
