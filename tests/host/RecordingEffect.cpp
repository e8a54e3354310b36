/*
 * Serves as a test effect that notes the host calls a test cares about and lets the test step in.
 * A noted call opens a CallScope on the effect's shared counter, appends one entry to the
 * mutex-guarded list, and then runs the test's hook or gives a preset answer. The host's API
 * manager is held only weakly, so each use locks it first and copes with null. Tests read the list
 * back as copies.
 */
#include "RecordingEffect.h"

std::atomic<int> RecordingEffect::destroyed{0};
std::thread::id RecordingEffect::lastDestroyThread;

namespace {

// Keeps the nesting count of the recorded calls of one effect.
struct CallScope {
  // count_ is declared before outer_, so it is bound first. outer_ takes the count from before the
  // increment: 0 for a lone call, 1 for a call that begins while that one still runs, on the same
  // thread or another.
  explicit CallScope(std::atomic<int>& count) : count_(count), outer_(count_++) {}
  ~CallScope() { --count_; }
  bool nested() const { return outer_ > 0; }

 private:
  std::atomic<int>& count_;
  int outer_;
};

}  // namespace

RecordingEffect::RecordingEffect(std::shared_ptr<PROAPIAccessing> apiManager) : api_(apiManager) {
  record({"init", 0, std::this_thread::get_id(), false, 0, kCMTimeInvalid});
}

RecordingEffect::~RecordingEffect() {
  // The thread id is written before the atomic count rises, so a test that has seen the new count
  // can read the id.
  lastDestroyThread = std::this_thread::get_id();
  ++destroyed;
}

void RecordingEffect::record(RecordedCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<RecordedCall> RecordingEffect::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingEffect::callNames() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.name);
  return out;
}

bool RecordingEffect::properties(FxProperties*, FxError*) { return true; }

bool RecordingEffect::addParametersWithError(FxError* error) {
  CallScope scope(inCall_);
  record({"addParameters", 0, std::this_thread::get_id(), scope.nested(), 0, kCMTimeInvalid});
  auto manager = api();
  // The manager is null once its owner has dropped it, and that ends in the same error as a
  // missing API.
  auto create = manager ? manager->apiForProtocol<FxParameterCreationAPI_v5>() : nullptr;
  if (!create) {
    FxSetPlugError(error, kFxError_APIUnavailable, "no creation api");
    return false;
  }
  // The chain stops at the first refusal, so later parameters are not created. pluginState reads
  // "Count" by its ID, 2.
  const bool ok = create->addFloatSliderWithName("Amount", 1, 1.0, 0.0, 100.0, 0.0, 10.0, 0.1, 0) &&
                  create->addIntSliderWithName("Count", 2, 0, 0, 1000, 0, 100, 1, 0) &&
                  create->addStringParameterWithName("Label", 3, "", 0) &&
                  create->addPopupMenuWithName("Choice", 5, 0, {"Zero", "One", "Two"}, 0);
  if (!ok) FxSetPlugError(error, kFxError_InvalidParameter, "refused");
  return ok;
}

bool RecordingEffect::parameterChanged(uint32_t parameterID, CMTime time, FxError*) {
  CallScope scope(inCall_);
  int32_t observed = -1;
  if (auto manager = api()) {
    if (auto get = manager->apiForProtocol<FxParameterRetrievalAPI_v6>()) {
      (void)get->getIntValue(&observed, parameterID, time);
    }
  }
  // Recorded before the hook runs, so a call the hook provokes lands after this one in the list.
  // The scope is still open then, which marks that inner call as reentered.
  record({"parameterChanged", parameterID, std::this_thread::get_id(), scope.nested(), observed,
          time});
  if (onParameterChanged) onParameterChanged(*this, parameterID);
  return true;
}

void RecordingEffect::pluginInstanceAddedToDocument() {
  CallScope scope(inCall_);
  record({"addedToDocument", 0, std::this_thread::get_id(), scope.nested(), 0, kCMTimeInvalid});
}

// Leaves no entry in the list. Each state byte keeps the low 8 bits of its value: a count of 300
// is stored as 44.
bool RecordingEffect::pluginState(FxPluginStateData* state, CMTime renderTime, FxQuality,
                                  FxError*) {
  int32_t count = 0;
  if (auto manager = api()) {
    if (auto get = manager->apiForProtocol<FxParameterRetrievalAPI_v6>()) {
      (void)get->getIntValue(&count, 2, renderTime);
    }
  }
  *state = std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{static_cast<uint8_t>(count), static_cast<uint8_t>(renderTime.value)});
  return true;
}

bool RecordingEffect::desiredAnalysisTimeRange(CMTimeRange* desired, CMTimeRange offered,
                                               FxError*) {
  CallScope scope(inCall_);
  // The offered range is copied before the hook runs, so a hook need only change what it wants
  // different.
  record({"desiredRange", 0, std::this_thread::get_id(), scope.nested(), 0, offered.duration});
  *desired = offered;
  return onDesiredRange ? onDesiredRange(desired) : true;
}

bool RecordingEffect::setupAnalysisForTimeRange(CMTimeRange range, CMTime, FxError*) {
  CallScope scope(inCall_);
  record({"setup", 0, std::this_thread::get_id(), scope.nested(), 0, range.duration});
  return setupAnswer;
}

bool RecordingEffect::analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time,
                                   FxError*) {
  CallScope scope(inCall_);
  // A null frame is recorded with width -1 and still reaches the hook.
  record({"frame", 0, std::this_thread::get_id(), scope.nested(),
          frame ? frame->imagePixelBounds().width() : -1, time});
  return onFrame ? onFrame(frame) : true;
}

bool RecordingEffect::cleanupAnalysis(FxError*) {
  CallScope scope(inCall_);
  record({"cleanup", 0, std::this_thread::get_id(), scope.nested(), 0, kCMTimeInvalid});
  return true;
}

// `made` must outlive the factory, and each new instance overwrites it. It shares ownership, so
// the destructor waits until the test lets go too.
FxEffectFactory recordingFactory(std::shared_ptr<RecordingEffect>* made) {
  return [made](std::shared_ptr<PROAPIAccessing> api) {
    auto effect = std::make_shared<RecordingEffect>(std::move(api));
    if (made) *made = effect;
    return std::shared_ptr<FxTileableEffect>(effect);
  };
}
