/*
 * Keeps the clips of an effect host, their parameters, undo steps and kept render states, and
 * drives each clip's effect instance through its life. State lives in a shared Core, guarded
 * mostly by its mutex, with separate locks for the viewer and for counted renders. Creation,
 * teardown, inspector edits and undo run on Core's host thread, while render states are computed
 * on the calling thread. Calls into an effect are made with the mutex released, because the effect
 * may call back into the host. Lookups of an unknown clip return empty or default values instead
 * of failing.
 */
#include <tarvel/host/HostModel.h>

#include <exception>

#include "HostCore.h"
#include "ViewerWorker.h"

#include <tarvel/log/SystemLog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace TarvelHost {

// One frame lasts denominator / numerator seconds, so 30000/1001 fps gives the exact time
// 1001/30000. Both numbers must fit a signed 32-bit integer, since a CMTime timescale is 32 bits
// wide; a zero or oversized rate yields an invalid time.
CMTime ClipTiming::frameDurationTime() const {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  if (fpsNumerator == 0 || fpsNumerator > kMax || fpsDenominator > kMax) return kCMTimeInvalid;
  return CMTimeMake(static_cast<CMTimeValue>(fpsDenominator),
                    static_cast<CMTimeScale>(fpsNumerator));
}

// Computes value * numerator / (timescale * denominator) in long double, so the products cannot
// overflow an integer. At 30000/1001 fps the time 1001/30000 gives exactly 1, hence frame 1.
// Negative and non-numeric times land on frame 0.
int64_t ClipTiming::frameIndexAt(CMTime inputTime) const {
  if (!CMTIME_IS_NUMERIC(inputTime) || fpsDenominator == 0) return 0;
  const long double frames =
      static_cast<long double>(inputTime.value) * static_cast<long double>(fpsNumerator) /
      (static_cast<long double>(inputTime.timescale) * static_cast<long double>(fpsDenominator));
  // A hair above, so that times on a frame boundary land on that frame.
  return frames > 0 ? static_cast<int64_t>(std::floor(frames + 1e-9L)) : 0;
}

HostModel::HostModel(FxEffectFactory factory) : core_(std::make_shared<Core>(std::move(factory))) {
  // The publish call expects its caller to hold screenMutex, even here where no other thread can
  // know the Core yet.
  std::lock_guard lock(core_->screenMutex);
  (void)core_->publishScreenLocked();
}

HostModel::~HostModel() {
  // The viewer goes first: its worker holds references to this model and to the Core, and it may
  // still be rendering clips that are torn down below.
  stopViewer();
  std::vector<std::shared_ptr<HostThread>> analysisThreads;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    for (auto& [id, clip] : core_->clips) {
      // The threads are moved out under the lock but joined after it is released. A pass that
      // needs the mutex to finish would otherwise deadlock with this destructor.
      clip->analysisCancelled = true;
      if (clip->analysisThread) analysisThreads.push_back(std::move(clip->analysisThread));
    }
  }
  analysisThreads.clear();  // each finishes its pass (cancelled before the next frame) and joins
  // Tasks already queued run before the clips disappear, so they still find the clips they were
  // posted for.
  core_->hostThread.drain();
  core_->hostThread.runSync([&] {
    std::map<ClipID, std::shared_ptr<ClipState>> dropped;
    {
      std::lock_guard lock(core_->mutex);
      // Swapping empties the shared map under the lock and leaves the destruction for later. An
      // instance's teardown can then call the host without meeting a mutex its own thread holds.
      dropped.swap(core_->clips);
    }
    dropped.clear();  // the instances' teardown runs here, on the host thread
  });
}

// Registers the clip first and makes its effect afterwards on the host thread. The returned ID is
// valid even when creation fails; the clip then stays listed with its creationError set, until
// removeClip takes it out.
ClipID HostModel::addClip(ClipSettings settings) {
  ClipID id = 0;
  auto clip = std::make_shared<ClipState>();
  {
    std::lock_guard lock(core_->mutex);
    id = core_->nextClip++;
    clip->id = id;
    clip->apiManager = std::make_shared<ClipAPIManager>(core_, id);
    if (settings.savedParameters) clip->parameters = *settings.savedParameters;
    // A clip with saved parameters counts as already created: its list is restored above and
    // addParametersWithError is skipped for it.
    clip->creating = !settings.savedParameters.has_value();
    // Moved last, because the two lines above still read savedParameters from it.
    clip->settings = std::move(settings);
    // The clip must be in the map before the factory runs, since the API manager handed to the
    // effect knows its clip by ID.
    core_->clips.emplace(id, clip);
  }
  core_->hostThread.runSync([&] {
    std::shared_ptr<FxTileableEffect> effect;
    std::string notMade = "the factory made no instance";
    try {
      if (core_->factory) effect = core_->factory(clip->apiManager);
    } catch (const std::exception& e) {
      effect = nullptr;
      notMade = e.what();
    } catch (...) {
      effect = nullptr;
    }
    // Starts true so that a restored clip, which adds no parameters, still goes on to
    // pluginInstanceAddedToDocument.
    bool added = true;
    FxError error;
    {
      std::lock_guard lock(core_->mutex);
      clip->effect = effect;
      if (!effect) {
        clip->creating = false;
        clip->creationError = FxError{FxPlugErrorDomain, kFxError_InvalidParameter, notMade};
        // Leaves the host-thread task and not addClip, so the viewer is still told and the caller
        // still gets the ID.
        return;
      }
    }
    if (clip->creating) {
      try {
        // Called without the mutex, as the effect adds its parameters by calling back through the
        // API manager.
        added = effect->addParametersWithError(&error);
      } catch (...) {
        added = false;
        error =
            FxError{FxPlugErrorDomain, kFxError_InvalidParameter, "addParametersWithError threw"};
      }
      std::lock_guard lock(core_->mutex);
      // Ends the creation phase whether or not the parameters were added, and before the effect
      // hears that it is in the document.
      clip->creating = false;
      if (!added) clip->creationError = error;
    }
    if (!added) return;
    try {
      effect->pluginInstanceAddedToDocument();
    } catch (...) {
      std::lock_guard lock(core_->mutex);
      core_->violationLocked("pluginInstanceAddedToDocument threw");
    }
  });
  core_->viewerLook(id);
  return id;
}

// Works in two stages: cancel and join the analysis, then drop the clip on the host thread. The
// mutex is free while waiting, so a running pass can take it to finish.
void HostModel::removeClip(ClipID clipID) {
  std::shared_ptr<HostThread> analysisThread;
  {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->clips.find(clipID);
    if (it == core_->clips.end()) return;
    it->second->analysisCancelled = true;
    analysisThread = std::move(it->second->analysisThread);
  }
  analysisThread.reset();  // waits for a running pass to end
  core_->hostThread.runSync([&] {
    std::shared_ptr<ClipState> dropped;
    {
      std::lock_guard lock(core_->mutex);
      // Looked up again because the mutex was released in between, and another caller may have
      // removed the clip meanwhile.
      const auto it = core_->clips.find(clipID);
      if (it == core_->clips.end()) return;
      dropped = std::move(it->second);
      core_->clips.erase(it);
      // Wakes waitForAnalysis, whose condition also holds once the clip is gone; without this a
      // waiter could sleep on.
      core_->analysisIdle.notify_all();
    }
    dropped.reset();  // the host's reference to the instance goes here, on the host thread
  });
  core_->viewerLook(clipID);  // the viewer lets go of it
}

// The map is ordered by ID and IDs count upward, so the clips come out in the order they were
// added.
std::vector<ClipID> HostModel::clips() const {
  std::lock_guard lock(core_->mutex);
  std::vector<ClipID> out;
  for (const auto& [id, clip] : core_->clips) out.push_back(id);
  return out;
}

// The returned pointer shares ownership. A caller that keeps it past removeClip keeps the instance
// alive, and teardown then happens wherever the last reference is dropped.
std::shared_ptr<FxTileableEffect> HostModel::effect(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->effect : nullptr;
}

std::optional<FxError> HostModel::creationError(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->creationError : std::nullopt;
}

std::shared_ptr<PROAPIAccessing> HostModel::apiManager(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->apiManager : nullptr;
}

ClipTiming HostModel::timing(ClipID clip) const {
  return core_->timingOf(clip).value_or(ClipTiming{});
}

void HostModel::setTiming(ClipID clip, const ClipTiming& timing) {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  if (it == core_->clips.end()) return;
  it->second->settings.timing = timing;
  // The kept states were computed under the old timing, so none may be found by keptRenderState
  // afterwards.
  it->second->renderStates.clear();
}

std::vector<HostParameter> HostModel::parameters(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->parameters : std::vector<HostParameter>{};
}

std::optional<HostParameter> HostModel::parameter(ClipID clip, uint32_t parameterID) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  if (it == core_->clips.end()) return std::nullopt;
  const HostParameter* p = it->second->find(parameterID);
  return p != nullptr ? std::optional<HostParameter>(*p) : std::nullopt;
}

std::optional<ParameterValue> HostModel::value(ClipID clip, uint32_t parameterID) const {
  auto p = parameter(clip, parameterID);
  return p ? std::optional<ParameterValue>(p->value) : std::nullopt;
}

SavedParameters HostModel::saveParameters(ClipID clip) const { return parameters(clip); }

// Returns whether the value was acceptable, not whether anything changed. On a float slider from 0
// to 10, a request for 12 stores 10 and returns true; asking for 12 again also returns true but
// records no undo step.
bool HostModel::userSetValue(ClipID clipID, uint32_t parameterID, const ParameterValue& value) {
  bool taken = false;
  core_->hostThread.runSync([&] {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->clips.find(clipID);
    if (it == core_->clips.end()) return;
    HostParameter* p = it->second->find(parameterID);
    if (p == nullptr) return;
    const std::optional<ParameterValue> accepted = p->accepted(value);
    if (!accepted) return;
    taken = true;
    if (*accepted == p->value) return;
    // The old value is moved out for the undo record, and the next line gives the parameter its
    // new one at once, all under the same lock.
    ParameterValue before = std::move(p->value);
    p->value = *accepted;
    // An inspector edit is its own step, whatever group an effect thread holds open.
    core_->recordChangeLocked(*it->second, *p, std::move(before), core_->currentTime,
                              /*ownStep=*/true);
  });
  return taken;
}

// Runs on the host thread and waits for it, so a step is not applied in the middle of another
// host-thread task. False means that no step was applied.
bool HostModel::undo() {
  bool done = false;
  core_->hostThread.runSync([&] { done = core_->applyStep(true); });
  return done;
}

bool HostModel::redo() {
  bool done = false;
  core_->hostThread.runSync([&] { done = core_->applyStep(false); });
  return done;
}

std::vector<std::string> HostModel::undoStepNames() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& step : core_->undoStack) out.push_back(step.name);
  return out;
}

void HostModel::setUndoModel(UndoModel model) {
  std::lock_guard lock(core_->mutex);
  core_->undoModel = model;
}

std::vector<std::string> HostModel::redoStepNames() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& step : core_->redoStack) out.push_back(step.name);
  return out;
}

void HostModel::runOnHostThread(const std::function<void()>& task) {
  core_->hostThread.runSync(task);
}

void HostModel::waitUntilIdle() { core_->hostThread.drain(); }

void HostModel::recoverLostInstances() {
  // The queued task holds a weak reference, so waiting in the queue does not prolong the Core's
  // life.
  core_->hostThread.post([weak = std::weak_ptr<Core>(core_)] {
    if (const auto core = weak.lock()) core->recoverLostInstances();
  });
}

// The returned handler may be called from another thread and may outlive this model. It does no
// recovery itself but posts it to the host thread, and it turns into a no-op once the Core is
// gone.
std::function<void()> HostModel::lostInstancesHandler() {
  return [weak = std::weak_ptr<Core>(core_)] {
    const auto core = weak.lock();
    if (!core) return;
    core->hostThread.post([weak] {
      if (const auto c = weak.lock()) c->recoverLostInstances();
    });
  };
}

bool HostModel::onHostThread() const { return core_->hostThread.isCurrent(); }

// Calls the effect on the caller's own thread, so several calls can overlap. A successful,
// non-null state is also kept under its render time, where keptRenderState finds it and a later
// request for the same time replaces it.
RenderStateResult HostModel::requestRenderState(ClipID clip, CMTime renderTime, FxQuality quality) {
  RenderStateResult result;
  const std::shared_ptr<FxTileableEffect> instance = effect(clip);
  if (!instance) return result;
  FxError error;
  try {
    result.ok = instance->pluginState(&result.state, renderTime, quality, &error);
  } catch (...) {
    result.ok = false;
    std::lock_guard lock(core_->mutex);
    core_->violationLocked("pluginState threw");
  }
  // An error with an empty domain counts as none. One that the effect did fill in is passed on
  // even when the call reported success.
  if (!error.domain.empty()) result.error = error;
  if (result.ok && result.state) {
    std::lock_guard lock(core_->mutex);
    // The clip may have been removed while the effect was working; the caller still gets the
    // state, but it is not kept.
    const auto it = core_->clips.find(clip);
    if (it != core_->clips.end()) {
      it->second->renderStates[renderStateKey(renderTime)] = result.state;
    }
  }
  return result;
}

std::vector<RenderStateResult> HostModel::requestRenderStates(ClipID clip,
                                                              const std::vector<CMTime>& times,
                                                              unsigned threads) {
  std::vector<RenderStateResult> results(times.size());
  // At least one worker and no more than there are times: 8 threads for 3 times become 3, and 0
  // becomes 1.
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(times.size())));
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic counter hands each index to a single worker, so the result slots need no lock.
      // A worker ends when it draws an index past the last time.
      for (size_t i = next++; i < times.size(); i = next++) {
        results[i] = requestRenderState(clip, times[i]);
      }
    });
  }
  for (auto& w : workers) w.join();
  return results;
}

FxPluginStateData HostModel::keptRenderState(ClipID clip, CMTime renderTime) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  if (it == core_->clips.end()) return nullptr;
  const auto found = it->second->renderStates.find(renderStateKey(renderTime));
  return found != it->second->renderStates.end() ? found->second : nullptr;
}

void HostModel::setAnalysisPolicy(AnalysisPolicy policy, std::string refusalMessage) {
  std::lock_guard lock(core_->mutex);
  core_->analysisPolicy = policy;
  core_->analysisRefusalMessage = std::move(refusalMessage);
}

void HostModel::cancelAnalysis(ClipID clip) {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  // Only a running pass: one that has not begun is not cancelled before its effect heard of it.
  if (it != core_->clips.end() && it->second->analysisState == 2) {
    it->second->analysisCancelled = true;
  }
}

// Blocks until the clip's analysisState is back to 0 or the clip no longer exists, so an unknown
// ID returns at once. The wait releases the mutex, which lets the pass make progress.
void HostModel::waitForAnalysis(ClipID clip) {
  std::unique_lock lock(core_->mutex);
  core_->analysisIdle.wait(lock, [&] {
    const auto it = core_->clips.find(clip);
    return it == core_->clips.end() || it->second->analysisState == 0;
  });
}

std::optional<AnalysisReport> HostModel::lastAnalysis(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->lastAnalysis : std::nullopt;
}

AnalysisProgress HostModel::analysisProgress(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  if (it == core_->clips.end()) return {};
  const ClipState& c = *it->second;
  // All the counters are read under one lock, so they belong to the same moment of the pass.
  return {c.analysisState, c.analysisPasses, c.analysisFramesInRange, c.analysisFramesHanded,
          c.analysisFramesAppended};
}

ActionHistory HostModel::actionHistory(ClipID clip) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->clips.find(clip);
  return it != core_->clips.end() ? it->second->actions : ActionHistory{};
}

// A protocol's bit is its position in hostProtocolNames: the name at index 3 owns bit value 8.
// Unknown names are ignored. The mask is atomic, so no lock is taken.
void HostModel::withholdProtocol(const std::string& protocolName, bool withheld) {
  const auto& names = hostProtocolNames();
  const auto found = std::find(names.begin(), names.end(), protocolName);
  if (found == names.end()) return;
  const uint32_t bit = 1u << static_cast<unsigned>(found - names.begin());
  if (withheld) {
    core_->withheldMask.fetch_or(bit);
  } else {
    core_->withheldMask.fetch_and(~bit);
  }
}

void HostModel::setColorPrimaries(FxColorPrimaries primaries) {
  std::lock_guard lock(core_->mutex);
  core_->colorPrimaries = primaries;
}

void HostModel::setCurrentTime(CMTime time) {
  {
    std::lock_guard lock(core_->mutex);
    core_->currentTime = time;
  }
  // Called after the lock is released, so that the viewer's look at the clips is free to take the
  // mutex.
  core_->viewerLookAll();
}

CMTime HostModel::currentTime() const { return core_->playheadTime(); }

void HostModel::startViewer(ViewerOptions options) {
  // The previous viewer is stopped and destroyed before the next one is built, and the new one is
  // asked to look at every clip as soon as it is in place.
  stopViewer();
  auto viewer = std::make_unique<ViewerWorker>(*this, *core_, std::move(options));
  std::lock_guard lock(core_->viewerMutex);
  core_->viewer = std::move(viewer);
  core_->viewer->lookAtAll();
}

void HostModel::stopViewer() {
  std::unique_ptr<ViewerWorker> stopped;
  {
    std::lock_guard lock(core_->viewerMutex);
    stopped = std::move(core_->viewer);
  }
  stopped.reset();  // outside the lock: its last render may still be telling the viewer things
}

void HostModel::waitUntilViewerIdle() {
  // The host thread comes first, because its tasks can still give the viewer something to do.
  waitUntilIdle();
  // The viewer is stopped only by this host's own calls, which the caller is not making now.
  ViewerWorker* viewer = nullptr;
  {
    std::lock_guard lock(core_->viewerMutex);
    viewer = core_->viewer.get();
  }
  if (viewer != nullptr) viewer->waitUntilIdle();
}

void HostModel::setRenderCounter(std::shared_ptr<RenderCounter> counter) {
  // renderFrame holds renderTurn for a whole counted render, so the counter is not exchanged in
  // the middle of one. Keep this order of locks: a counted render also takes the mutex while it
  // holds the turn.
  std::lock_guard turn(core_->renderTurn);
  std::lock_guard lock(core_->mutex);
  core_->renderCounter = std::move(counter);
}

void HostModel::refuseParameterCreation(uint32_t parameterID) {
  std::lock_guard lock(core_->mutex);
  core_->refusedParameterIDs.insert(parameterID);
}

void HostModel::setStringReadsFail(bool fail) {
  std::lock_guard lock(core_->mutex);
  core_->stringReadsFail = fail;
}

void HostModel::setWritesIgnored(bool ignored) {
  std::lock_guard lock(core_->mutex);
  core_->writesIgnored = ignored;
}

void HostModel::setUndoGroupsRefused(bool refused) {
  std::lock_guard lock(core_->mutex);
  core_->undoGroupsRefused = refused;
}

void HostModel::refuseNextUndoGroups(int count) {
  std::lock_guard lock(core_->mutex);
  // Sets the number still to be refused and does not add to it: 2 followed by 1 leaves 1.
  core_->undoGroupsToRefuse = count;
}

void HostModel::setPopupEntriesRefused(std::optional<FxError> error) {
  std::lock_guard lock(core_->mutex);
  core_->popupRefusal = std::move(error);
}

std::vector<std::string> HostModel::violations() const {
  std::lock_guard lock(core_->mutex);
  return core_->violations;
}

size_t HostModel::openUndoGroups() const {
  std::lock_guard lock(core_->mutex);
  return core_->openGroups.size();
}

}  // namespace TarvelHost
