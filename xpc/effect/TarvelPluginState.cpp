// The render state: everything the render needs from the host's parameters and timing, packed
// into nine keys of a binary property list, because the render itself asks the host nothing.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/effect/TarvelRenderState.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/plist/BinaryPlist.h>

#include <array>
#include <charconv>

namespace {

// A number as "%.<precision>f" writes it. std::to_chars gives the same digits (exact decimal
// rounding) at a fraction of printf's cost, and the state line carries seven of these for every
// frame the host renders.
class FixedText {
 public:
  FixedText(double value, int precision) {
    const auto result =
        std::to_chars(text_, text_ + sizeof text_ - 1, value, std::chars_format::fixed, precision);
    *(result.ec == std::errc() ? result.ptr : text_) = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[400];  // the longest double in fixed notation with 4 decimals fits
};

// A time whose flags mark it valid and neither infinite nor indefinite.
bool isNumericDuration(CMTime t) {
  return (t.flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) ==
         kCMTimeFlags_Valid;
}

}  // namespace

bool TarvelFCPPlugIn::pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality,
                                  FxError* error) {
  // Out of memory anywhere in here: NO, without an error object.
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    const auto manager = apiManager();
    const auto getAPI = manager ? manager->apiForProtocol<FxParameterRetrievalAPI_v6>() : nullptr;
    const auto timingAPI = manager ? manager->apiForProtocol<FxTimingAPI_v4>() : nullptr;
    if (!getAPI) {
      return TarvelHostError(kFxError_PluginStateUnavailable,
                             "Unable to retrieve FxParameterRetrievalAPI_v6")
          .fail(error);
    }

    // The read's own answer does not matter: whatever the integer holds afterwards is used.
    int32_t generation = 0;
    (void)getAPI->getIntValue(&generation, kTarvelParamGeneration, renderTime);
    std::optional<std::string> comp;
    std::optional<std::string> project;
    (void)getAPI->getStringParameterValue(&comp, kTarvelParamAEComp);
    (void)getAPI->getStringParameterValue(&project, kTarvelParamAEProject);

    CMTime inputTime = renderTime;
    CMTime inputStart = kCMTimeZero;
    CMTime effectStart = kCMTimeZero;
    CMTime timelineFromInput = renderTime;
    uint64_t fpsNumerator = 25;
    uint64_t fpsDenominator = 1;
    if (timingAPI) {
      CMTime inputDuration = kCMTimeZero;
      CMTime effectDuration = kCMTimeZero;
      CMTime frameDuration = kCMTimeZero;
      CMTime inPoint = kCMTimeZero;
      CMTime outPoint = kCMTimeZero;
      timingAPI->inputTime(&inputTime, renderTime);
      timingAPI->startTimeOfInputToFilter(&inputStart);
      timingAPI->startTimeForEffect(&effectStart);
      // Of the render time itself, not of the input time: this time exists for the log.
      timingAPI->timelineTime(&timelineFromInput, renderTime);
      timingAPI->durationTimeOfInputToFilter(&inputDuration);
      timingAPI->durationTimeForEffect(&effectDuration);
      timingAPI->frameDuration(&frameDuration);
      timingAPI->inPointTimeOfTimelineForEffect(&inPoint);
      timingAPI->outPointTimeOfTimelineForEffect(&outPoint);
      if (isNumericDuration(effectDuration)) setFxDurSeconds(CMTimeGetSeconds(effectDuration));
      Log::systemLog(
          "TARVELFCP timing inDur=%lld/%d fxDur=%lld/%d frameDur=%lld/%d in=%lld/%d out=%lld/%d",
          static_cast<long long>(inputDuration.value), inputDuration.timescale,
          static_cast<long long>(effectDuration.value), effectDuration.timescale,
          static_cast<long long>(frameDuration.value), frameDuration.timescale,
          static_cast<long long>(inPoint.value), inPoint.timescale,
          static_cast<long long>(outPoint.value), outPoint.timescale);
      fpsNumerator = timingAPI->timelineFpsNumeratorForEffect(this);
      fpsDenominator = timingAPI->timelineFpsDenominatorForEffect(this);
    }

    // The comp time keeps whatever value and timescale the subtraction gives: the After
    // Effects side is asked for exactly this time, not a frame-rounded one.
    CMTime compTime = timingAPI ? CMTimeSubtract(renderTime, effectStart) : renderTime;
    if (CMTimeCompare(compTime, kCMTimeZero) < 0) compTime = kCMTimeZero;

    // "TARVELFCP state inst=%p raw=%lld/%d flags=%u epoch=%lld gen=%d b=%.2f render=%.4f
    // input=%.4f inputStart=%.4f effectStart=%.4f timelineFromInput=%.4f ae=%.4f fps=%lu/%lu",
    // with the fixed-point numbers formatted ahead (FixedText).
    auto seconds = [](CMTime t) { return FixedText(CMTimeGetSeconds(t), 4); };
    Log::systemLog(
        "TARVELFCP state inst=%p raw=%lld/%d flags=%u epoch=%lld gen=%d b=%s render=%s "
        "input=%s inputStart=%s effectStart=%s timelineFromInput=%s ae=%s fps=%lu/%lu",
        static_cast<const void*>(this), static_cast<long long>(renderTime.value),
        renderTime.timescale, renderTime.flags, static_cast<long long>(renderTime.epoch),
        generation, FixedText(kTarvelStateBrightness, 2).c_str(), seconds(renderTime).c_str(),
        seconds(inputTime).c_str(), seconds(inputStart).c_str(), seconds(effectStart).c_str(),
        seconds(timelineFromInput).c_str(), seconds(compTime).c_str(),
        static_cast<unsigned long>(fpsNumerator), static_cast<unsigned long>(fpsDenominator));

    const auto gamutAPI = manager ? manager->apiForProtocol<FxColorGamutAPI_v2>() : nullptr;
    const int32_t wide =
        gamutAPI && gamutAPI->colorPrimaries() == kFxColorPrimaries_Rec2020 ? 1 : 0;
    if (wide != loggedWide()) {
      setLoggedWide(wide);
      Log::systemLog("TARVELFCP gamut inst=%p rec2020=%d api=%d", static_cast<const void*>(this),
                     wide, gamutAPI ? 1 : 0);
    }

    const std::string compValue = comp ? std::move(*comp) : std::string();
    const std::string projectValue = project ? std::move(*project) : std::string();
    const std::array<Plist::Entry, 9> entries = {
        Plist::Entry::makeReal(kTarvelStateKeyBrightness, kTarvelStateBrightness),
        Plist::Entry::makeInteger(kTarvelStateKeyGeneration, generation),
        Plist::Entry::makeInteger(kTarvelStateKeyWide, wide),
        Plist::Entry::makeString(kTarvelStateKeyComp, compValue.c_str()),
        Plist::Entry::makeString(kTarvelStateKeyProject, projectValue.c_str()),
        Plist::Entry::makeInteger(kTarvelStateKeyTimeValue, compTime.value),
        Plist::Entry::makeInteger(kTarvelStateKeyTimeScale, compTime.timescale),
        Plist::Entry::makeUnsignedInteger(kTarvelStateKeyFpsNumerator, fpsNumerator),
        Plist::Entry::makeUnsignedInteger(kTarvelStateKeyFpsDenominator, fpsDenominator),
    };
    std::optional<std::vector<uint8_t>> bytes = Plist::writeBinaryDictionary(entries);
    FxPluginStateData state;
    if (bytes) state = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    if (pluginState != nullptr) *pluginState = state;

    // The watch follows the clip even when the state could not be serialised.
    {
      std::lock_guard lock(instanceLock_);
      if (watchComp() != compValue) setWatchComp(compValue);
      if (watchProject() != projectValue) setWatchProject(projectValue);
    }
    tarvelStartBumper();
    return state != nullptr;
  });
}
