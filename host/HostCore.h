// The inside of HostModel, shared with the host API objects that clips hand to their effect.
// API objects refer to the core without owning it, so an effect that outlives its host gets
// failures, never a dangling host.
//
// Threads: `mutex` guards every field below it. It is never held while the effect is called;
// it may be held while posting to a HostThread (which never takes it back).
#pragma once

#include <tarvel/host/HostModel.h>
#include "HostSurfacePools.h"
#include "HostThread.h"

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace TarvelHost {

// Indices into hostProtocolNames(), also the bits of the withheld mask.
enum ProtocolIndex : unsigned {
  kParameterCreation,
  kParameterRetrieval,
  kParameterSetting,
  kTiming,
  kColorGamut,
  kDynamicParameter,
  kUndo,
  kCustomParameterAction,
  kAnalysis,
  kProtocolCount,
};

class ClipAPIManager;
class ViewerWorker;

// A kept render state's render time, all four parts of it.
using RenderStateKey = std::tuple<int64_t, int32_t, uint32_t, int64_t>;
inline RenderStateKey renderStateKey(CMTime t) { return {t.value, t.timescale, t.flags, t.epoch}; }

struct ClipState {
  ClipID id = 0;
  ClipSettings settings;
  std::shared_ptr<ClipAPIManager> apiManager;
  std::shared_ptr<FxTileableEffect> effect;
  std::vector<HostParameter> parameters;  // in creation order
  bool creating = false;                  // inside addParametersWithError
  int actionDepth = 0;                    // open startAction calls of the instance
  std::optional<FxError> creationError;
  std::map<RenderStateKey, FxPluginStateData> renderStates;
  // Analysis: 0 none, 1 accepted, 2 running.
  uint64_t analysisState = 0;
  bool analysisCancelled = false;
  std::shared_ptr<HostThread> analysisThread;
  std::optional<AnalysisReport> lastAnalysis;
  uint64_t analysisPasses = 0;  // passes ended
  int64_t analysisFramesInRange = 0;
  int64_t analysisFramesHanded = 0;
  uint32_t analysisFramesAppended = 0;
  // Parameter actions: when the open one began, and what the ended ones left.
  std::chrono::steady_clock::time_point actionBegan;
  ActionHistory actions;

  HostParameter* find(uint32_t parameterID);
};

struct ParameterChange {
  ClipID clip = 0;
  uint32_t parameterID = 0;
  ParameterValue before;
  ParameterValue after;
};

struct UndoStep {
  uint64_t id = 0;  // unique in the host's life
  std::string name;
  std::vector<ParameterChange> changes;
};

// The step whose change a parameterChanged call delivers, and how it moved: what the effect
// writes while it handles the change belongs to that step (the editor's undo model).
struct ChangeOrigin {
  uint64_t step = 0;    // 0: none (the change is no step's, or the model is per write)
  bool undone = false;  // the change was made by undoing the step (else by doing or redoing it)
};

struct HostModel::Core : std::enable_shared_from_this<HostModel::Core> {
  explicit Core(FxEffectFactory effectFactory);
  ~Core();

  // --- calls of the host API objects (any thread) ---
  bool addParameter(ClipID clip, HostParameter parameter);
  bool readValue(ClipID clip, uint32_t parameterID, ParameterValue* value, bool isString);
  bool writeValue(ClipID clip, uint32_t parameterID, ParameterValue value, CMTime time,
                  const char* call);
  std::optional<FxError> setPopupEntries(ClipID clip, uint32_t parameterID,
                                         const std::vector<std::string>& entries,
                                         int32_t defaultValue);
  std::optional<ClipTiming> timingOf(ClipID clip);
  FxColorPrimaries currentColorPrimaries();
  CMTime playheadTime();
  bool startUndoGroup(const std::string& name);
  void endUndoGroup();
  void startAction(ClipID clip, const FxTileableEffect* effect);
  void endAction(ClipID clip, const FxTileableEffect* effect);
  bool startForwardAnalysis(ClipID clip, FxError* error);
  uint64_t analysisState(ClipID clip);
  bool actionOpen(ClipID clip);
  bool offers(ProtocolIndex protocol) const {
    return (withheldMask.load(std::memory_order_relaxed) & (1u << protocol)) == 0;
  }

  // --- host side ---
  // Records a value change (undo history, kept render states, notification). Under `mutex`.
  // The change joins the calling thread's open undo group unless `ownStep` asks for a step of
  // its own (an inspector edit).
  void recordChangeLocked(ClipState& clip, const HostParameter& parameter, ParameterValue before,
                          CMTime time, bool ownStep = false);
  void notifyLocked(ClipID clip, uint32_t parameterID, CMTime time, ChangeOrigin origin);
  // Folds a change made while the effect handles a change of `origin` into origin's step, in
  // the direction it moved; false when that step is gone (the change is then a step of its own).
  bool foldIntoOriginLocked(ParameterChange change, const ChangeOrigin& origin);
  void deliverChange(ClipID clip, uint32_t parameterID, CMTime time, ChangeOrigin origin);
  void violationLocked(std::string text);
  bool applyStep(bool undoing);
  void beginAnalysis(ClipID clip);
  void runAnalysisPass(ClipID clip);
  void finishAnalysisLocked(ClipState& clip, AnalysisReport report);
  // On the host thread: makes lost instances again (HostModel::recoverLostInstances).
  void recoverLostInstances();
  // Has the viewer, if one runs, look at the clip again (at every clip: lookAtAll).
  void viewerLook(ClipID clip);
  void viewerLookAll();
  // The screen of `front`, and its publication. Under screenMutex.
  WindowServer::Screen screenLocked();
  pid_t processIDLocked(const std::optional<std::string>& bundleIdentifier);
  bool publishScreenLocked();

  const FxEffectFactory factory;
  HostThread hostThread{"tarvel.host.main"};
  std::atomic<uint32_t> withheldMask{0};

  mutable std::mutex mutex;
  std::condition_variable analysisIdle;  // signalled when a clip's pass ends
  std::map<ClipID, std::shared_ptr<ClipState>> clips;
  ClipID nextClip = 1;
  bool stopping = false;
  FxColorPrimaries colorPrimaries = kFxColorPrimaries_Rec709;
  CMTime currentTime = kCMTimeZero;
  std::set<uint32_t> refusedParameterIDs;
  bool stringReadsFail = false;
  bool writesIgnored = false;
  bool undoGroupsRefused = false;
  int undoGroupsToRefuse = 0;
  std::optional<FxError> popupRefusal;
  AnalysisPolicy analysisPolicy = AnalysisPolicy::Accept;
  std::string analysisRefusalMessage;
  struct OpenGroup {
    uint64_t id = 0;  // the id of the step it becomes
    std::string name;
    int depth = 0;
    std::vector<ParameterChange> changes;
  };
  UndoModel undoModel = UndoModel::Editor;
  uint64_t nextStepID = 1;
  // While the host thread delivers a change to the effect: the change's origin.
  ChangeOrigin delivering;
  std::map<std::thread::id, OpenGroup> openGroups;  // per thread
  std::vector<UndoStep> undoStack;
  std::vector<UndoStep> redoStack;
  std::vector<std::string> violations;
  // Set: renders take turns (renderTurn) and are counted.
  std::shared_ptr<RenderCounter> renderCounter;

  // Held across one counted render; taken without `mutex`.
  std::mutex renderTurn;

  // The surfaces renders draw into; guarded by their own locks, taken without `mutex`.
  HostSurfacePools surfacePools;

  // The viewer. viewerMutex guards the pointer; it is held only to hand the viewer a clip to
  // look at (which takes the viewer's own lock briefly) and to start or stop it, never while
  // the effect is called.
  std::mutex viewerMutex;
  std::unique_ptr<ViewerWorker> viewer;

  // The screen. screenMutex guards these and orders the publications; never held with `mutex`.
  std::mutex screenMutex;
  FrontApplication front;
  std::map<std::optional<std::string>, pid_t> processIDs;  // by bundle identifier
  pid_t nextProcessID = 0;
  std::optional<std::string> screenFile;
};

// The API manager of one clip: one object per protocol, handed out unless withheld.
class ClipAPIManager final : public PROAPIAccessing {
 public:
  ClipAPIManager(const std::shared_ptr<HostModel::Core>& core, ClipID clip);
  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const override;

 private:
  std::weak_ptr<HostModel::Core> core_;
  std::array<std::shared_ptr<FxHostAPI>, kProtocolCount> apis_;
};

}  // namespace TarvelHost
