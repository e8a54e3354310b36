// The bump, one run on the bump queue: link a sent comp, follow or unlink the clip's own comp,
// then write the target generation (unless the user undid it lately or Final Cut Pro is in the
// background) and apply dirty comp-menu choices, all inside one host parameter action.
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/effect/TarvelProcessLock.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/watch/TarvelHostFocus.h>
#include <tarvel/watch/TarvelLastUndo.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

// An undone refresh is respected this long after the latest undo recognised by any instance.
constexpr double kUndoWindowSeconds = 10.0;

constexpr const char* kSendGroup = "Tarvel Send";
constexpr const char* kRefreshGroup = "Tarvel Refresh";

// The host's parameter action of one bump: ended exactly once, also when a step throws.
class ParameterAction {
 public:
  ParameterAction(std::shared_ptr<FxCustomParameterActionAPI_v4> api, FxTileableEffect* effect)
      : api_(std::move(api)), effect_(effect) {
    api_->startAction(effect_);
  }
  ~ParameterAction() { end(); }
  ParameterAction(const ParameterAction&) = delete;
  ParameterAction& operator=(const ParameterAction&) = delete;

  CMTime currentTime() const { return api_->currentTime(); }
  void end() {
    if (effect_ == nullptr) return;
    FxTileableEffect* const effect = effect_;
    effect_ = nullptr;
    api_->endAction(effect);
  }

 private:
  std::shared_ptr<FxCustomParameterActionAPI_v4> api_;
  FxTileableEffect* effect_;
};

// An undo group of the bump, when the host has the interface and opens one; ended exactly
// once, and only when it opened.
class UndoGroup {
 public:
  UndoGroup(const PROAPIAccessing& apiManager, const std::string& name)
      : api_(apiManager.apiForProtocol<FxUndoAPI>()) {
    began_ = api_ && api_->startUndoGroup(name);
  }
  ~UndoGroup() { end(); }
  UndoGroup(const UndoGroup&) = delete;
  UndoGroup& operator=(const UndoGroup&) = delete;

  bool began() const { return began_; }
  void end() {
    if (!began_) return;
    began_ = false;
    api_->endUndoGroup();
  }

 private:
  std::shared_ptr<FxUndoAPI> api_;
  bool began_ = false;
};

bool isEmpty(const TarvelOptionalString& text) { return !text || text->empty(); }

}  // namespace

void TarvelFCPPlugIn::tarvelBump() {
  const void* const inst = static_cast<const void*>(this);
  const std::shared_ptr<PROAPIAccessing> api = apiManager();
  std::shared_ptr<FxCustomParameterActionAPI_v4> actionAPI =
      api ? api->apiForProtocol<FxCustomParameterActionAPI_v4>() : nullptr;
  if (!actionAPI) {
    Log::systemLog("TARVELFCP watch: no action api");
    return;
  }
  ParameterAction action(std::move(actionAPI), this);
  const std::shared_ptr<FxParameterSettingAPI_v5> setAPI =
      api->apiForProtocol<FxParameterSettingAPI_v5>();
  const std::shared_ptr<FxParameterRetrievalAPI_v6> getAPI =
      api->apiForProtocol<FxParameterRetrievalAPI_v6>();
  if (!setAPI || !getAPI) {
    action.end();
    Log::systemLog("TARVELFCP watch: no set/get api");
    return;
  }
  const CMTime t = action.currentTime();

  TarvelOptionalString pendingComp;
  TarvelOptionalString pendingProject;
  {
    std::lock_guard lock(instanceLock_);
    pendingComp = pendingLinkComp();
    pendingProject = pendingLinkProject();
  }

  // A finished Send: link the clip to the comp built from its movie, in one undo step, whether
  // or not Final Cut Pro is in front.
  if (!isEmpty(pendingComp)) {
    UndoGroup group(*api, kSendGroup);
    const std::string projectWritten = pendingProject.value_or(std::string());
    (void)setAPI->setStringParameterValue(*pendingComp, kTarvelParamAEComp);
    (void)setAPI->setStringParameterValue(projectWritten, kTarvelParamAEProject);
    {
      std::lock_guard lock(instanceLock_);
      setPendingLinkComp(std::nullopt);
      setPendingLinkProject(std::nullopt);
      setWatchComp(pendingComp);
      setWatchProject(projectWritten);
      setChoicesDirty(true);
    }
    if (tarvelApplyChoicesWithCurrent(pendingComp, !group.began())) setChoicesDirty(false);
    const int32_t g = tarvelTargetNowForComp(pendingComp, pendingProject);
    tarvelWriteGeneration(g, *pendingComp, t, *getAPI, *setAPI);
    group.end();
    Log::systemLog("TARVELFCP send: linked inst=%p", inst);
    return;
  }

  // The clip's own link decides what the watch follows.
  TarvelOptionalString clipComp;
  TarvelOptionalString clipProject;
  (void)getAPI->getStringParameterValue(&clipComp, kTarvelParamAEComp);
  (void)getAPI->getStringParameterValue(&clipProject, kTarvelParamAEProject);
  TarvelOptionalString watched;
  {
    std::lock_guard lock(instanceLock_);
    watched = watchComp();
  }
  std::string comp = watched.value_or(std::string());

  if (isEmpty(clipComp)) {
    if (!isEmpty(watched) || targetGen() != 0 || !isEmpty(appliedComp())) {
      Log::systemLog("TARVELFCP watch clip unlinked inst=%p", inst);
      {
        // The popup shows the comp no more (an undone link, an emptied field).
        std::lock_guard lock(instanceLock_);
        setWatchComp(std::string());
        setWatchProject(std::string());
        setChoicesDirty(true);
      }
      setSeenComp(std::nullopt);
      setAppliedComp(std::nullopt);
      setAppliedTarget(0);
      setTargetGen(0);
      setLastUndoneG(0);
    }
    comp.clear();
  } else if (*clipComp != comp) {
    Log::systemLog("TARVELFCP watch follows clip comp inst=%p", inst);
    {
      // The popup shows the clip's comp first.
      std::lock_guard lock(instanceLock_);
      setWatchComp(clipComp);
      setWatchProject(clipProject.value_or(std::string()));
      setChoicesDirty(true);
    }
    // The new comp's state counts as applied; a clip holding another value is then an undo.
    const int32_t g = tarvelTargetNowForComp(clipComp, clipProject);
    setAppliedTarget(g);
    setAppliedComp(clipComp);
    comp = *clipComp;
  }

  int32_t cur = 0;
  (void)getAPI->getIntValue(&cur, kTarvelParamGeneration, t);
  const int32_t target = targetGen();

  if (target != 0 && cur == target) {
    setAppliedTarget(target);
    setAppliedComp(comp);
  }

  bool need = false;
  bool focusTest = false;
  if (target == 0 || cur == target) {
    setLastUndoneG(0);  // settled
  } else if (target != appliedTarget()) {
    setLastUndoneG(0);  // a new target
    focusTest = true;
  } else if (const TarvelOptionalString applied = appliedComp(); !applied || *applied != comp) {
    setLastUndoneG(0);  // the comp changed
    focusTest = true;
  } else {
    // The clip holds another value than the target applied for this comp: the user undid the
    // refresh.
    if (cur != lastUndoneG()) {
      setLastUndoneG(cur);
      {
        std::lock_guard lock(TarvelSharedProcessLock());
        gTarvelLastUndo = TarvelAbsoluteTime();
      }
      Log::systemLog("TARVELFCP watch undone g=%d inst=%p", cur, inst);
    }
    double sinceUndo = 0;
    {
      std::lock_guard lock(TarvelSharedProcessLock());
      sinceUndo = TarvelAbsoluteTime() - gTarvelLastUndo;
    }
    focusTest = sinceUndo >= kUndoWindowSeconds;
  }

  bool held = false;
  if (focusTest) {
    if (TarvelHostInFront()) {
      need = true;
    } else {
      if (!genHeld()) {
        Log::systemLog("TARVELFCP watch: Final Cut in background, holding refresh inst=%p", inst);
      }
      setGenHeld(true);
      held = true;
    }
  }
  if (!held && genHeld()) {
    Log::systemLog("TARVELFCP watch: refresh released inst=%p need=%d", inst, need ? 1 : 0);
    setGenHeld(false);
  }

  const bool dirty = choicesDirty();
  if (need || dirty) {
    UndoGroup group(*api, kRefreshGroup);
    if (dirty && tarvelApplyChoicesWithCurrent(clipComp.value_or(std::string()), !group.began())) {
      setChoicesDirty(false);
    }
    if (need) tarvelWriteGeneration(target, comp, t, *getAPI, *setAPI);
    group.end();
  }
}
