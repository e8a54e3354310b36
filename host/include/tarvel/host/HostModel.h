// HostModel: the video editor, as far as the effect can tell. It holds clips on a timeline,
// each with one effect instance made as an editor makes it, keeps the instance's parameters,
// offers every host API protocol, and plays the user (inspector edits, undo and redo).
//
// Behaviour the effect can rely on (and tests can check):
//  - Instances are made on the host thread: the factory (the effect's initWithAPIManager),
//    addParametersWithError for a new clip, then pluginInstanceAddedToDocument. A clip made
//    from saved parameters gets its parameters back and no addParametersWithError.
//  - Parameter creation is open only during addParametersWithError; a repeated ID, a range out
//    of order, a default outside its range, a popup without entries, or an ID refused through
//    refuseParameterCreation() answers NO.
//  - Reads answer NO for an unknown ID or another kind and leave the caller's value. Writes
//    clamp sliders into range, refuse popup indices outside the entries, and are taken only on
//    the host thread or between startAction and endAction of the clip's instance (anything
//    else answers NO and is noted in violations()).
//  - Every value that really changes (a write, an edit, an undo or redo) reaches the effect's
//    parameterChanged on the host thread, after the change, in order, never while another of
//    these calls runs (changes made during one are delivered after it returns).
//  - Undo groups belong to the thread that opened them and nest; the parameter changes made
//    inside the outermost group form one undo step named after it. undo() and redo() restore
//    the values of a whole step.
//  - Changes outside a group, as an editor takes them (UndoModel::Editor, the default): what the
//    effect writes on the host thread while it handles a change in parameterChanged belongs to
//    the step that made the change. For an inspector edit that is the edit's step, so one pick
//    in a popup is one step with everything the effect's reaction changed; for an undo or redo
//    it is the step undone or redone, so that the reaction moves with it and leaves no step of
//    its own. A parameter that ends where it began leaves the step, and a step left with no
//    change goes. Any other change outside a group is a step of its own. UndoModel::PerWrite
//    makes every change outside a group a step of its own, reactions included.
//  - An accepted analysis pass starts once the host thread has finished what it is doing, on
//    the clip's own analysis thread: desiredAnalysisTimeRange, setupAnalysisForTimeRange, one
//    analyzeFrame per frame of the clip's pictures in the desired range, cleanupAnalysis (also
//    after a failed step). analysisStateForEffect: 0 none, 1 accepted, 2 running. Frames are
//    made one at a time, each on a new 'RGfA' surface (ClipSettings says where they come from
//    and where their rows begin), and dropped once analyzeFrame returns.
//  - Any protocol can be withheld: apiForProtocol then answers null.
//  - The screen (HostScreen.h): the host's own window is in front from the start; the host
//    publishes the screen to the window server stand-in of this process at once and at every
//    change, and keeps a screen file up to date when given one.
//  - The viewer (HostViewer.h) is off until startViewer.
//  - renderFrame (HostRender.h) asks for the render state, hands the clip's picture as the
//    source image on a surface, asks for the image bounds, and has every tile rendered on the
//    caller's choice of threads, formats and layout; destination tiles hold their rows from
//    the bottom up, the frame handed back holds them from the top.
//
// Threads: every public call may come from any thread (the host-thread ones hop onto it).
// One mutex guards the clips, their parameters, the undo history and the settings; it is never
// held while the effect is called.
#pragma once

#include <sys/types.h>

#include <tarvel/host/HostClip.h>
#include <tarvel/host/HostParameter.h>
#include <tarvel/host/HostRender.h>
#include <tarvel/host/HostScreen.h>
#include <tarvel/host/HostViewer.h>

#include <tarvel/fxplug/FxPrincipal.h>
#include <tarvel/fxplug/FxTileableEffect.h>

#include <tarvel/coremedia/CMTime.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TarvelHost {

// Every host API protocol the host offers, by name.
const std::vector<std::string>& hostProtocolNames();

// How changes made outside an undo group become undo steps (see the behaviour above).
enum class UndoModel {
  Editor,    // the effect's reaction to a change belongs to the change's step
  PerWrite,  // every change outside a group is a step of its own
};

enum class AnalysisPolicy {
  Accept,
  RefuseWithError,     // NO with an error object carrying analysisRefusalMessage
  RefuseWithoutError,  // NO and no error object
};

// What happened in a clip's last analysis pass.
struct AnalysisReport {
  uint64_t number = 0;  // the clip's passes that ended, this one included
  bool ran = false;     // the pass reached the effect
  CMTimeRange offered = kCMTimeRangeInvalid;
  CMTimeRange desired = kCMTimeRangeInvalid;
  CMTime frameDuration = kCMTimeInvalid;
  bool desiredOk = false;
  bool setupOk = false;
  std::vector<CMTime> frameTimes;  // times handed to analyzeFrame, in order
  std::vector<bool> frameResults;  // what analyzeFrame answered for each
  uint32_t framesAppended = 0;     // frames the effect answered YES to
  // Why the first frame the host could not make was skipped (a source file that does not
  // open or decode); empty when every frame was made.
  std::string pictureFailure;
  bool cleanupOk = false;
  bool cancelled = false;
};

// A clip's analysis pass as it goes, for progress bars and for waiting on its end.
struct AnalysisProgress {
  uint64_t state = 0;         // as analysisStateForEffect: 0 none, 1 accepted, 2 running
  uint64_t passesEnded = 0;   // the number of the last pass that ended (its report's)
  int64_t framesInRange = 0;  // frames of the desired range; 0 until the effect chose it
  int64_t framesHanded = 0;   // analyzeFrame calls so far in the running pass
  uint32_t framesAppended = 0;
};

// The parameter actions (startAction ... endAction) of a clip's instance, as the host saw them.
// The effect does its own writes from its own queues inside actions, so an action that began
// after some moment and has ended shows that the effect's work queued by then is done.
struct ActionHistory {
  uint64_t ended = 0;  // outermost actions that ended
  // When the last of them began (on the steady clock); absent before the first.
  std::optional<std::chrono::steady_clock::time_point> lastEndedBegan;
  bool open = false;  // an action is under way
};

class HostModel {
 public:
  explicit HostModel(FxEffectFactory factory);
  // Ends analysis passes, tears the instances down on the host thread and stops the threads.
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // --- Clips -----------------------------------------------------------------------------
  // Adds a clip and makes its effect (on the host thread; returns when done). The clip stays
  // even when the factory gave no instance or addParametersWithError failed (see
  // creationError); pluginInstanceAddedToDocument is then not called.
  ClipID addClip(ClipSettings settings = {});
  // Ends the clip's analysis pass, then drops the host's reference to its instance on the host
  // thread. Unknown clips are ignored.
  void removeClip(ClipID clip);
  std::vector<ClipID> clips() const;
  std::shared_ptr<FxTileableEffect> effect(ClipID clip) const;
  // The error addParametersWithError gave, or a host text when the factory made no instance.
  std::optional<FxError> creationError(ClipID clip) const;
  // The API manager the clip's instance was given.
  std::shared_ptr<PROAPIAccessing> apiManager(ClipID clip) const;
  ClipTiming timing(ClipID clip) const;
  void setTiming(ClipID clip, const ClipTiming& timing);

  // --- Parameters, as the inspector shows them ---------------------------------------------
  std::vector<HostParameter> parameters(ClipID clip) const;
  std::optional<HostParameter> parameter(ClipID clip, uint32_t parameterID) const;
  std::optional<ParameterValue> value(ClipID clip, uint32_t parameterID) const;
  SavedParameters saveParameters(ClipID clip) const;
  // The user edits a value in the inspector: one undo step named after the parameter, then
  // parameterChanged. False when the value is not one the parameter takes.
  bool userSetValue(ClipID clip, uint32_t parameterID, const ParameterValue& value);

  // --- Undo ------------------------------------------------------------------------------
  // Undo or redo the latest step; false when there is none.
  bool undo();
  bool redo();
  std::vector<std::string> undoStepNames() const;  // oldest first
  std::vector<std::string> redoStepNames() const;  // next redo last
  void setUndoModel(UndoModel model);

  // --- Host thread -------------------------------------------------------------------------
  void runOnHostThread(const std::function<void()>& task);
  // Waits until every parameter change so far has reached the effect (and what those calls
  // changed in turn), and every host-thread task has run.
  void waitUntilIdle();
  bool onHostThread() const;

  // --- Render states -----------------------------------------------------------------------
  // Asks the clip's instance for its render state at `renderTime` on the calling thread and
  // keeps it (the latest one per time).
  RenderStateResult requestRenderState(ClipID clip, CMTime renderTime,
                                       FxQuality quality = kFxQuality_HIGH);
  // The same for many times, spread over `threads` threads at once; results in input order.
  std::vector<RenderStateResult> requestRenderStates(ClipID clip, const std::vector<CMTime>& times,
                                                     unsigned threads);
  FxPluginStateData keptRenderState(ClipID clip, CMTime renderTime) const;

  // --- Frames --------------------------------------------------------------------------------
  // Renders the frame at `renderTime` through the clip's effect (HostRender.h).
  RenderedFrame renderFrame(ClipID clip, CMTime renderTime, const RenderOptions& options = {});
  // From now on renders take turns and are counted by `counter` (HostRender.h); null: renders
  // run as they come again, uncounted.
  void setRenderCounter(std::shared_ptr<RenderCounter> counter);

  // --- The viewer (HostViewer.h) ------------------------------------------------------------
  // Starts the viewer (a running one is replaced); it looks at every clip at once.
  void startViewer(ViewerOptions options);
  // Stops it: a render in progress finishes and is reported; no other starts.
  void stopViewer();
  // Waits until every change so far has reached the effect and the viewer shows it (returns at
  // once without a viewer).
  void waitUntilViewerIdle();

  // --- The screen (HostScreen.h) --------------------------------------------------------------
  // From now on the frontmost ordinary window is `front`'s.
  void setFrontApplication(const FrontApplication& front);
  FrontApplication frontApplication() const;
  // The screen as the host publishes it now.
  WindowServer::Screen screen() const;
  // The process an application with this bundle identifier runs as (absent: the application
  // without one); the same for the host's life, never this process.
  pid_t applicationProcessID(const std::optional<std::string>& bundleIdentifier);
  // Also keeps the file at `path` up to date with the screen, for a service in a process of
  // its own (absent: no file any more). False when it cannot be written now.
  bool setScreenFile(std::optional<std::string> path);

  // --- Analysis ----------------------------------------------------------------------------
  void setAnalysisPolicy(AnalysisPolicy policy, std::string refusalMessage = {});
  // The user stops the clip's running pass: no frame after the one under way, then its
  // cleanup, as a pass that ends early. Nothing when the clip has no running pass.
  void cancelAnalysis(ClipID clip);
  // Waits until the clip has no accepted or running pass.
  void waitForAnalysis(ClipID clip);
  std::optional<AnalysisReport> lastAnalysis(ClipID clip) const;
  AnalysisProgress analysisProgress(ClipID clip) const;

  // --- Parameter actions ----------------------------------------------------------------------
  ActionHistory actionHistory(ClipID clip) const;

  // --- Instances in another process (RecoverableEffect.h) -------------------------------------
  // Soon, on the host thread: makes every clip's lost instance again, as when its document is
  // reopened (the parameters stay as they are, no addParametersWithError), then calls its
  // pluginInstanceAddedToDocument and has the viewer look again. A clip whose instance cannot be
  // made again keeps the lost one (its calls fail) and is logged.
  void recoverLostInstances();
  // A handler for EffectService::setInstancesLostHandler: recoverLostInstances, on a host model
  // that may be gone by the time it runs.
  std::function<void()> lostInstancesHandler();

  // --- What the host offers ------------------------------------------------------------------
  void withholdProtocol(const std::string& protocolName, bool withheld = true);
  void setColorPrimaries(FxColorPrimaries primaries);
  // Moves the playhead: the time the parameter-action API gives as currentTime, and the frame
  // the viewer shows.
  void setCurrentTime(CMTime time);
  CMTime currentTime() const;
  // Adding the parameter `parameterID` answers NO.
  void refuseParameterCreation(uint32_t parameterID);
  // String reads answer NO and leave the caller's value absent.
  void setStringReadsFail(bool fail);
  // Writes answer YES but keep the old value (a host that does not take a value).
  void setWritesIgnored(bool ignored);
  void setUndoGroupsRefused(bool refused);
  // The next `count` undo groups asked for are refused; later ones open again.
  void refuseNextUndoGroups(int count);
  // setPopupMenuParameter answers this error and changes nothing.
  void setPopupEntriesRefused(std::optional<FxError> error);

  // Host-API calls the host refused because they broke its rules (for example writes off the
  // host thread outside an action), one text each.
  std::vector<std::string> violations() const;
  // Undo groups open now, on any thread.
  size_t openUndoGroups() const;

  struct Core;

 private:
  RenderedFrame renderUncounted(ClipID clip, CMTime renderTime, const RenderOptions& options);

  std::shared_ptr<Core> core_;
};

}  // namespace TarvelHost
