#include "TarvelFCPPlugIn.h"
#include "TarvelParameters.h"

#include <FxParameterAPIs.h>


bool TarvelFCPPlugIn::addParametersWithError(FxError* error) {
  try {
    const auto manager = apiManager();
    const auto create =
        manager ? manager->apiForProtocol<FxParameterCreationAPI_v5>() : nullptr;
    if (!create) {
      FxSetPlugError(error, kFxError_APIUnavailable, "Unable to obtain an FxPlug API Object");
      return false;
    }
    if (!create->addFloatSliderWithName("Brightness", kTarvelParamBrightness, 1.0, 0.0, 100.0, 0.0,
                                        10.0, 0.1, kTarvelLinkParameterFlags)) {
      FxSetPlugError(error, kFxError_InvalidParameter, "Unable to add brightness slider");
      return false;
    }
    if (!create->addIntSliderWithName("Generation", kTarvelParamGeneration, 0, 0, 1000000, 0, 100,
                                      1, kTarvelLinkParameterFlags)) {
      FxSetPlugError(error, kFxError_InvalidParameter, "Unable to add generation slider");
      return false;
    }
    // Parameters made before a refusal stay: the host keeps them.
    if (!create->addStringParameterWithName("AE Comp", kTarvelParamAEComp, "",
                                            kTarvelLinkParameterFlags) ||
        !create->addStringParameterWithName("AE Project", kTarvelParamAEProject, "",
                                            kTarvelLinkParameterFlags) ||
        !create->addPopupMenuWithName("Comp", kTarvelParamComp, 0, {kTarvelChooseCompEntry},
                                      kFxParameterFlag_DEFAULT)) {
      FxSetPlugError(error, kFxError_InvalidParameter, "Unable to add AE source parameters");
      return false;
    }
    return true;
  } catch (...) {
    FxSetPlugError(error, kFxError_InvalidParameter, "Unable to add AE source parameters");
    return false;
  }
}
