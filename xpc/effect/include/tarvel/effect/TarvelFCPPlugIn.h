// TarvelFCPPlugIn: the effect, one instance per clip that uses it.
//
// One class whose members are defined across the effect's folders, one subsystem each:
// xpc/effect (instance, parameters, render state, render), xpc/watch (watch timer and tick,
// generation bump), xpc/menu (comp menu, parameter changes), xpc/send (the Send pass). Each
// section below names its folder; declare a member in its section and define it there.
//
// Ownership: the host owns instances through std::shared_ptr and may drop one at any moment.
// Work that runs on an instance's behalf (watch ticks, bumps) holds a std::weak_ptr and locks
// it for the length of one run, so a torn-down instance is never touched.
//
// Threads: the host calls from its own threads, render state and render on several at once;
// the watch tick runs on the instance's serial watch queue, bumps on the shared bump queue.
// Every field is atomic through its accessors: its getter (public) reads it whole, its setter
// (private: only the subsystems, members of this class, write fields) replaces it whole. The
// instance lock (recursive) guards the groups of fields that change together, written beside
// each group below. It is held only for short reads and writes (and by the render across its
// frame fetch), never across a host call otherwise.
#pragma once

#include <tarvel/effect/TarvelField.h>
#include <tarvel/effect/TarvelFrameCache.h>

#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Dispatch {
class TimerSource;
}  // namespace Dispatch

// The Send movie writer's objects.
class AVAssetWriter;
class AVAssetWriterInput;
class AVAssetWriterInputPixelBufferAdaptor;

using TarvelOptionalString = std::optional<std::string>;
using TarvelOptionalStrings = std::optional<std::vector<std::string>>;
using TarvelAPIManagerRef = std::weak_ptr<PROAPIAccessing>;
using TarvelTimerRef = std::shared_ptr<Dispatch::TimerSource>;
using TarvelWriterRef = std::shared_ptr<AVAssetWriter>;
using TarvelWriterInputRef = std::shared_ptr<AVAssetWriterInput>;
using TarvelAdaptorRef = std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor>;

class TarvelFCPPlugIn final : public FxTileableEffect,
                              public FxAnalyzer,
                              public std::enable_shared_from_this<TarvelFCPPlugIn> {
  struct Token {};

 public:
  // ===== Instance (xpc/effect/TarvelFCPPlugIn.cpp) ===========================================
  // Makes an instance for the host's API manager (kept without ownership) and logs
  // "TARVELFCP init inst=%p". Null when the instance cannot be made. Starts nothing else.
  static std::shared_ptr<TarvelFCPPlugIn> initWithAPIManager(
      const std::shared_ptr<PROAPIAccessing>& apiManager);
  explicit TarvelFCPPlugIn(Token);
  // Teardown: logs "TARVELFCP dealloc inst=%p" and cancels the watch timer; the fields then
  // release what they hold (the cached frame goes when no tile of a render holds it any more).
  ~TarvelFCPPlugIn() override;
  TarvelFCPPlugIn(const TarvelFCPPlugIn&) = delete;
  TarvelFCPPlugIn& operator=(const TarvelFCPPlugIn&) = delete;

  // The three static properties; logs "TARVELFCP properties queried". Any thread.
  bool properties(FxProperties* properties, FxError* error) override;

  // ===== Parameters (xpc/effect/TarvelParameters.cpp) ========================================
  // The five parameters, in order, stopping at the first the host refuses.
  bool addParametersWithError(FxError* error) override;

  // ===== Render state (xpc/effect/TarvelPluginState.cpp) =====================================
  // The nine-key render state at `renderTime`; keeps watchComp/watchProject in line with the
  // clip and starts the watch. Render threads, in parallel.
  bool pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality quality,
                   FxError* error) override;

  // ===== Frame render (xpc/effect/TarvelFrameRender.cpp) =====================================
  // The destination image is the first source image's bounds; NO (and a log line) without one.
  bool destinationImageRect(FxRect* destinationImageRect, const FxImageTiles& sourceImages,
                            const std::shared_ptr<FxImageTile>& destinationImage,
                            const FxPluginStateData& pluginState, CMTime renderTime,
                            FxError* error) override;
  // The source tile needed is the destination tile.
  bool sourceTileRect(FxRect* sourceTileRect, uint32_t sourceImageIndex,
                      const FxImageTiles& sourceImages, FxRect destinationTileRect,
                      const std::shared_ptr<FxImageTile>& destinationImage,
                      const FxPluginStateData& pluginState, CMTime renderTime,
                      FxError* error) override;
  // Draws the clip's After Effects frame, or a placeholder card saying why there is none, into
  // one destination tile. Render threads, in parallel: the instance lock is held across the
  // frame cache check and the fetch, so the tiles of one frame share one fetch; each tile then
  // draws from its reference to the cached frame outside the lock.
  bool renderDestinationImage(const std::shared_ptr<FxImageTile>& destinationImage,
                              const FxImageTiles& sourceImages,
                              const FxPluginStateData& pluginState, CMTime renderTime,
                              FxError* error) override;

  // ===== Watch (xpc/watch) ====================================================================
  // Starts the instance's watch once: a timer on a serial queue of the instance's own that runs
  // tarvelWatchTick every half second. Later calls return at once. Any thread.
  void tarvelStartBumper();
  // One tick of the watch: probes the linked comp and queues a bump when the clip must change.
  // Watch queue only.
  void tarvelWatchTick();

  // ===== Generation bump (xpc/watch) ==========================================================
  // Queues one tarvelBump of this instance on the process's bump queue. Any thread.
  void tarvelQueueBump();
  // The bump: links a sent comp, follows or unlinks the clip's comp, applies dirty comp-menu
  // choices and writes the target generation. Bump queue only.
  void tarvelBump();
  // Probes `comp` now and returns its target generation; 0 when the comp is empty or the probe
  // did not succeed. Any thread.
  int32_t tarvelTargetNowForComp(const TarvelOptionalString& comp,
                                 const TarvelOptionalString& project);
  // Writes `generation` into parameter 2 at `time` unless it is there already, and records it
  // as applied once the clip holds it. Nothing for 0.
  void tarvelWriteGeneration(int32_t generation, const std::string& comp, CMTime time,
                             FxParameterRetrievalAPI_v6& getAPI, FxParameterSettingAPI_v5& setAPI);

  // ===== Comp menu (xpc/menu) =================================================================
  // Fetches the After Effects comp list and updates aeComps, aeProject, aeSession and
  // choicesDirty. Any thread.
  void tarvelRefreshCompList();
  // Builds the popup entries around `current` and, when they differ from compChoices, hands
  // them to the host, files them under a new menu key and selects entry 0; inside an undo group
  // of its own when `undoGroup`. True when the popup is up to date afterwards.
  bool tarvelApplyChoicesWithCurrent(const TarvelOptionalString& current, bool undoGroup);
  bool tarvelApplyChoicesWithCurrent(const TarvelOptionalString& current) {
    return tarvelApplyChoicesWithCurrent(current, true);
  }
  // The host added the instance to a document: builds its menu and starts its watch.
  void pluginInstanceAddedToDocument() override;

  // Builds the popup entries around `current` under a new key even when they equal
  // compChoices (the key in use is spent, or no longer the clip's); no undo group of its own.
  bool tarvelRebuildChoicesWithCurrent(const TarvelOptionalString& current);

  // ===== Parameter changes (xpc/menu) =========================================================
  // Acts on picks in the "Comp" popup (parameter 5): a comp links the clip, the Send command
  // starts a Send, the failure line is dismissed; each entry list acts once. A change of the
  // menu key (parameter 1) or of the linked comp (parameter 3) that leaves the popup showing
  // other entries than the clip's key files (an undo or redo restores both, never the popup's
  // entries) rebuilds the popup. Always YES. Host thread.
  bool parameterChanged(uint32_t parameterID, CMTime time, FxError* error) override;
  // Makes the popup agree with the clip's menu key and linked comp again; see parameterChanged.
  // `changedID` is the parameter whose change the host delivers.
  void tarvelResyncPopup(uint32_t changedID, CMTime time, FxParameterRetrievalAPI_v6& getAPI);

  // ===== Send (xpc/send) ======================================================================
  // Starts a Send whose movie goes beside `project`, or records why it cannot. Host thread.
  void tarvelStartSendWithProject(const TarvelOptionalString& project);
  // Records a Send failure (the first of a Send stays) and gets the menu rebuilt. Any thread.
  void tarvelSendFailed(const std::string& reason);
  // Keeps `reason` in sendStatus unless the Send failed before (the first failure is the one
  // shown); nothing else. Any thread.
  void tarvelKeepSendFailure(const std::string& reason);
  // Ends a Send whose pass the host accepted and has not begun within 30 s, as a refused one.
  // False (and nothing changes) while there is no such Send. Any thread.
  bool tarvelEndSendNeverBegun();
  // The analysis pass (host's analysis thread, one call at a time).
  bool desiredAnalysisTimeRange(CMTimeRange* desiredRange, CMTimeRange inputTimeRange,
                                FxError* error) override;
  bool setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                 FxError* error) override;
  // One frame of the pass: the first opens the movie writer with the frame's size, every frame
  // is converted and appended at its place in the sequence (its count, not the host's time).
  // YES when the frame was appended; a refusal is kept in sendStatus, and the host error is
  // written only when the writer could not be opened. May wait up to 20 s for the writer.
  bool analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time,
                    FxError* error) override;
  // Opens the Send's movie writer at sendPath for frames of width x height and keeps it with
  // its input, feed and size; nothing is kept on failure. Analysis thread.
  [[nodiscard]] bool tarvelOpenWriterWidth(uint64_t width, uint64_t height, FxError* error);
  // The end of the pass: finishes the movie (waiting up to 120 s), asks After Effects to build
  // a comp from it and leaves that comp as the pending link the next bump applies. Failures go
  // to tarvelSendFailed; always YES, the error is never written.
  bool cleanupAnalysis(FxError* error) override;

  // ===== The instance lock ====================================================================
  std::recursive_mutex& instanceLock() const { return instanceLock_; }

  // ===== Fields, by the subsystem that owns them ==============================================
  // Every field starts as zero, false, absent or null.

  // ----- Instance (xpc/effect) -----------------------------------------------------------------
  // Held without ownership: the getter answers null once the host's manager is gone.
  std::shared_ptr<PROAPIAccessing> apiManager() const { return apiManager_.load().lock(); }

  // ----- Render state and frame render (xpc/effect) --------------------------------------------
  // The clip's link as the render state and the render last saw it, which the watch follows.
  // Under the instance lock, together: watchComp with watchProject (the watch, the bump, the comp
  // menu and a pick in it write them too).
  TARVEL_VALUE_FIELD(TarvelOptionalString, watchComp, setWatchComp);
  TARVEL_VALUE_FIELD(TarvelOptionalString, watchProject, setWatchProject);

 public:
  // The frame cache. Under the instance lock, together: frameKey, framePixels, frameW, frameH,
  // replaced as one by the render (frameW and frameH are the cached frame's size). A reader of
  // one of them needs no lock.
  // Key of the cached frame; absent when none is cached.
  TarvelOptionalString frameKey() const { return frameCache_.key(); }
  // The cached frame (the pixel block, shared with the renders drawing it); null when none.
  TarvelFrameRef framePixels() const { return frameCache_.frame(); }
  std::int32_t frameW() const {
    const TarvelFrameRef frame = framePixels();
    return frame ? frame->width() : 0;
  }
  std::int32_t frameH() const {
    const TarvelFrameRef frame = framePixels();
    return frame ? frame->height() : 0;
  }

  // Single fields, without the lock: the gamut last logged, the effect's duration last seen.
  TARVEL_SCALAR_FIELD(int32_t, loggedWide, setLoggedWide);
  TARVEL_SCALAR_FIELD(double, fxDurSeconds, setFxDurSeconds);

  // ----- Watch timer and tick, generation bump (xpc/watch) -------------------------------------
  // Set once, under the instance lock; never cleared.
  TARVEL_SCALAR_FIELD(bool, bumperStarted, setBumperStarted);
  TARVEL_VALUE_FIELD(TarvelTimerRef, watchTimer, setWatchTimer);
  // The last successful revision probe. Under the instance lock, together: seenSession,
  // seenRevision, seenComp with lastWatchStatus. seenRevision ends the frame cache key; the
  // render reads it without the lock.
  TARVEL_SCALAR_FIELD(uint64_t, seenSession, setSeenSession);
  TARVEL_SCALAR_FIELD(uint64_t, seenRevision, setSeenRevision);
  TARVEL_VALUE_FIELD(TarvelOptionalString, seenComp, setSeenComp);
  TARVEL_SCALAR_FIELD(int32_t, lastWatchStatus, setLastWatchStatus);
  // Single fields of the tick, without the lock. The render sets retryPending when After
  // Effects did not answer in time and resets retryCount after every successful fetch.
  TARVEL_SCALAR_FIELD(uint32_t, tickCount, setTickCount);
  TARVEL_SCALAR_FIELD(bool, busyLogged, setBusyLogged);
  TARVEL_SCALAR_FIELD(bool, retryPending, setRetryPending);
  TARVEL_SCALAR_FIELD(uint32_t, retryCount, setRetryCount);
  TARVEL_SCALAR_FIELD(uint32_t, retrySalt, setRetrySalt);
  // Single fields of the bump, without the lock: the generation the clip should hold, the one
  // last known to be in it (and for which comp), the last undo of one, a refresh held back.
  TARVEL_SCALAR_FIELD(int32_t, targetGen, setTargetGen);
  TARVEL_VALUE_FIELD(TarvelOptionalString, appliedComp, setAppliedComp);
  TARVEL_SCALAR_FIELD(int32_t, appliedTarget, setAppliedTarget);
  TARVEL_SCALAR_FIELD(int32_t, lastUndoneG, setLastUndoneG);
  TARVEL_SCALAR_FIELD(bool, genHeld, setGenHeld);
  // The shared revision answer this instance took last (the tick, the bump and a pick write it):
  // asking again never hands it the same one.
  TARVEL_SCALAR_FIELD(uint64_t, probeAnswerTaken, setProbeAnswerTaken);

  // ----- Comp menu and choices (xpc/menu) ------------------------------------------------------
  // The comp list last received. Under the instance lock, together: aeComps, aeProject with
  // choicesDirty (the Send's sendStatus and pending link change with choicesDirty too).
  TARVEL_VALUE_FIELD(TarvelOptionalStrings, aeComps, setAeComps);
  TARVEL_VALUE_FIELD(TarvelOptionalString, aeProject, setAeProject);
  TARVEL_SCALAR_FIELD(bool, choicesDirty, setChoicesDirty);
  // Under the instance lock, each on its own: the session of that list, the entries last applied
  // to the popup.
  TARVEL_SCALAR_FIELD(uint64_t, aeSession, setAeSession);
  TARVEL_VALUE_FIELD(TarvelOptionalStrings, compChoices, setCompChoices);
  // The menu key compChoices are filed under (0 before the first apply). Under the instance
  // lock, with compChoices.
  TARVEL_SCALAR_FIELD(int64_t, menuKey, setMenuKey);
  // The shared comp list this instance took last: a refresh never hands it the same one twice.
  TARVEL_SCALAR_FIELD(uint64_t, compListTaken, setCompListTaken);

  // ----- Send (xpc/send) -----------------------------------------------------------------------
  // Under the instance lock, together: sendStatus with choicesDirty.
  TARVEL_VALUE_FIELD(TarvelOptionalString, sendStatus, setSendStatus);
  // The comp to link once the Send has finished. Under the instance lock, together:
  // pendingLinkComp, pendingLinkProject with choicesDirty.
  TARVEL_VALUE_FIELD(TarvelOptionalString, pendingLinkComp, setPendingLinkComp);
  TARVEL_VALUE_FIELD(TarvelOptionalString, pendingLinkProject, setPendingLinkProject);
  // Single fields, without the lock: the host makes one analysis call at a time.
  TARVEL_SCALAR_FIELD(bool, sendRequested, setSendRequested);
  // A Send runs: from the host's acceptance of its pass until its cleanup has returned (the
  // hand-off included), so that a second pick cannot start another or touch its status.
  TARVEL_SCALAR_FIELD(bool, sendUnderWay, setSendUnderWay);
  // The pass reached the effect; when it was requested (absolute time, seconds).
  TARVEL_SCALAR_FIELD(bool, sendBegun, setSendBegun);
  TARVEL_SCALAR_FIELD(double, sendRequestedAt, setSendRequestedAt);
  TARVEL_SCALAR_FIELD(bool, sendWide, setSendWide);
  TARVEL_VALUE_FIELD(TarvelOptionalString, sendFolder, setSendFolder);
  TARVEL_VALUE_FIELD(TarvelOptionalString, sendName, setSendName);
  TARVEL_VALUE_FIELD(TarvelOptionalString, sendPath, setSendPath);
  TARVEL_VALUE_FIELD(CMTime, sendFrameDuration, setSendFrameDuration);
  TARVEL_VALUE_FIELD(CMTime, sendRangeDuration, setSendRangeDuration);
  TARVEL_VALUE_FIELD(TarvelWriterRef, sendWriter, setSendWriter);
  TARVEL_VALUE_FIELD(TarvelWriterInputRef, sendInput, setSendInput);
  TARVEL_VALUE_FIELD(TarvelAdaptorRef, sendAdaptor, setSendAdaptor);
  TARVEL_SCALAR_FIELD(uint64_t, sendW, setSendW);
  TARVEL_SCALAR_FIELD(uint64_t, sendH, setSendH);
  TARVEL_SCALAR_FIELD(uint32_t, sendFrames, setSendFrames);

 private:
  // Tests that need an instance in a given state write its fields through this.
  friend struct TarvelFCPPlugInTestAccess;

  void setApiManager(const std::shared_ptr<PROAPIAccessing>& value) { apiManager_.store(value); }
  // The steps of cleanupAnalysis after the Send's requested state has ended (xpc/send).
  void tarvelFinishSend();
  // Whether After Effects lists `comp` now (the comp list refreshed first).
  bool tarvelCompListed(const std::string& comp);
  // A name no movie in sendFolder, no comp After Effects lists and no other Send of the process
  // has: `base`, or `base` with " 2", " 3", ... (TarvelClaimSendName).
  std::string tarvelClaimSendName(const std::string& base);
  // The next free name for this Send, its movie's path with it, when another process took the
  // one it has (logged).
  void tarvelPassTakenSendName();
  // One try of tarvelOpenWriterWidth at sendPath; `nameTaken` tells a file already there.
  [[nodiscard]] bool tarvelOpenWriterAtSendPath(uint64_t width, uint64_t height, FxError* error,
                                                bool* nameTaken);

  ::Tarvel::LockedField<TarvelAPIManagerRef> apiManager_;
  TarvelFrameCache frameCache_;
  // Every menu key this instance filed its entries under (xpc/menu). Under the instance lock.
  std::set<int64_t> ownMenuKeys_;
  mutable std::recursive_mutex instanceLock_;
};

#undef TARVEL_SCALAR_FIELD
#undef TARVEL_VALUE_FIELD
