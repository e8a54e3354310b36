/*
 * Registers the effect's controls with the host, in a fixed order: two sliders, two strings and a
 * popup menu. Each step first names the error that stands for it, and the first refusal ends the
 * method with that error. The generation and the two strings are what pluginState later reads back
 * through the same parameter IDs.
 */
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/effect/TarvelParameters.h>

#include <tarvel/fxplug/FxParameterAPIs.h>

namespace {

// Each failure of a step, the host's refusal or memory running out in it, is that step's error.
constexpr TarvelHostError kNoCreationAPI{kFxError_APIUnavailable,
                                         "Unable to obtain an FxPlug API Object"};
constexpr TarvelHostError kNoBrightness{kFxError_InvalidParameter,
                                        "Unable to add brightness slider"};
constexpr TarvelHostError kNoGeneration{kFxError_InvalidParameter,
                                        "Unable to add generation slider"};
constexpr TarvelHostError kNoSourceParameters{kFxError_InvalidParameter,
                                              "Unable to add AE source parameters"};

}  // namespace

bool TarvelFCPPlugIn::addParametersWithError(FxError* error) {
  return tarvelHostCall(error, kNoCreationAPI, [&](TarvelHostError& onFailure) {
    const auto manager = apiManager();
    const auto create = manager ? manager->apiForProtocol<FxParameterCreationAPI_v5>() : nullptr;
    if (!create) return kNoCreationAPI.fail(error);

    // Set before the call, so that a failure thrown inside this step is reported as this step's
    // error and not the previous one's.
    onFailure = kNoBrightness;
    if (!create->addFloatSliderWithName("Brightness", kTarvelParamBrightness, 1.0, 0.0, 100.0, 0.0,
                                        10.0, 0.1, kTarvelLinkParameterFlags)) {
      return kNoBrightness.fail(error);
    }
    onFailure = kNoGeneration;
    // Starts at 0 and accepts 0 to 1000000, while the slider itself spans only 0 to 100 in steps
    // of 1.
    if (!create->addIntSliderWithName("Generation", kTarvelParamGeneration, 0, 0, 1000000, 0, 100,
                                      1, kTarvelLinkParameterFlags)) {
      return kNoGeneration.fail(error);
    }
    // Parameters made before a refusal stay: the host keeps them.
    onFailure = kNoSourceParameters;
    // The || chain stops at the first refusal, so later parameters are not attempted, and all
    // three share one error. The menu starts with a single entry, selected by index 0.
    if (!create->addStringParameterWithName("AE Comp", kTarvelParamAEComp, "",
                                            kTarvelLinkParameterFlags) ||
        !create->addStringParameterWithName("AE Project", kTarvelParamAEProject, "",
                                            kTarvelLinkParameterFlags) ||
        !create->addPopupMenuWithName("Comp", kTarvelParamComp, 0, {kTarvelChooseCompEntry},
                                      kFxParameterFlag_DEFAULT)) {
      return kNoSourceParameters.fail(error);
    }
    return true;
  });
}
