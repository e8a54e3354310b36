// The analysis pass of a clip: accepted on any thread, started from the host thread once it is
// free, run on the clip's own analysis thread, one effect call at a time.
#include "AnalysisFrames.h"
#include "HostCore.h"

#include <tarvel/log/SystemLog.h>

#include <algorithm>
#include <cmath>

namespace TarvelHost {
namespace {

// A pass never hands more frames than this, whatever range the effect asks for.
constexpr int32_t kMaxAnalysisFrames = 1000000;

// The frames a pass over `range` hands at one per `frameDuration`, at most kMaxAnalysisFrames.
int64_t framesIn(CMTimeRange range, CMTime frameDuration) {
  const double seconds = CMTimeGetSeconds(range.duration);
  const double frame = CMTimeGetSeconds(frameDuration);
  // Both tests are written negated so that NaN, which CMTimeGetSeconds gives for an invalid or
  // indefinite time, also ends in 0.
  if (!(seconds > 0) || !(frame > 0)) return 0;
  // A partly covered last frame counts: 2.5 frames give 3, matching the pass, which hands k = 0, 1
  // and 2. The small subtraction absorbs rounding, so a quotient of 25.0000000001 stays 25 instead
  // of becoming 26.
  return std::min<int64_t>(kMaxAnalysisFrames,
                           static_cast<int64_t>(std::ceil(seconds / frame - 1e-9)));
}

}  // namespace

// Only accepts the pass and returns; the effect is called later, from runAnalysisPass. The state
// is tested and set under one lock, so two threads cannot both be accepted for the same clip.
bool HostModel::Core::startForwardAnalysis(ClipID clipID, FxError* error) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end() || stopping) {
    FxSetPlugError(error, kFxError_InvalidParameter, "the clip is gone");
    return false;
  }
  ClipState& clip = *it->second;
  switch (analysisPolicy) {
    case AnalysisPolicy::RefuseWithError:
      FxSetPlugError(error, kFxError_InvalidParameter, analysisRefusalMessage);
      return false;
    // Returns false with `error` left untouched, unlike the other refusals.
    case AnalysisPolicy::RefuseWithoutError:
      return false;
    case AnalysisPolicy::Accept:
      break;
  }
  if (clip.analysisState != 0) {
    FxSetPlugError(error, kFxError_InvalidParameter, "an analysis pass is already under way");
    return false;
  }
  clip.analysisState = 1;
  // A cancellation left over from an earlier pass would otherwise end this one before its first
  // frame.
  clip.analysisCancelled = false;
  // The pass begins after whatever the host thread is doing now (typically the very
  // parameterChanged call that asked for it) has returned.
  hostThread.post([weak = weak_from_this(), clipID] {
    // The task holds the core weakly, so a queued start does not keep the host alive and does
    // nothing once the host is gone.
    if (auto core = weak.lock()) core->beginAnalysis(clipID);
  });
  return true;
}

uint64_t HostModel::Core::analysisState(ClipID clipID) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  // An unknown clip reads the same as one with no pass, 0.
  return it != clips.end() ? it->second->analysisState : 0;
}

void HostModel::Core::beginAnalysis(ClipID clipID) {
  std::lock_guard lock(mutex);
  const auto it = clips.find(clipID);
  if (it == clips.end()) return;
  ClipState& clip = *it->second;
  // Checked again because the host may have begun stopping, or the pass been cancelled, between
  // acceptance and this task.
  if (stopping || clip.analysisCancelled) {
    AnalysisReport report;
    report.cancelled = true;
    // A pass cancelled this early still gets a number and a report, and those waiting on
    // analysisIdle are woken.
    finishAnalysisLocked(clip, report);
    return;
  }
  // Made at the clip's first pass and kept for later ones.
  if (!clip.analysisThread) {
    clip.analysisThread = std::make_shared<HostThread>("tarvel.host.analysis");
  }
  clip.analysisThread->post([weak = weak_from_this(), clipID] {
    if (auto core = weak.lock()) core->runAnalysisPass(clipID);
  });
}

// Expects `mutex` to be held. The state, the number and the report change together under it, so a
// woken waiter sees all three.
void HostModel::Core::finishAnalysisLocked(ClipState& clip, AnalysisReport report) {
  clip.analysisState = 0;
  report.number = ++clip.analysisPasses;
  clip.lastAnalysis = std::move(report);
  analysisIdle.notify_all();
}

// Takes what it needs from the clip under `mutex`, calls the effect without it, and locks again
// briefly to publish progress and the final report.
void HostModel::Core::runAnalysisPass(ClipID clipID) {
  std::shared_ptr<FxTileableEffect> effect;
  ClipSettings settings;
  {
    std::lock_guard lock(mutex);
    const auto it = clips.find(clipID);
    if (it == clips.end()) return;
    ClipState& clip = *it->second;
    clip.analysisState = 2;
    clip.analysisFramesInRange = 0;
    clip.analysisFramesHanded = 0;
    clip.analysisFramesAppended = 0;
    // The shared pointer keeps the instance alive through the pass even if the clip is removed
    // meanwhile.
    effect = clip.effect;
    settings = clip.settings;
  }
  // Also counts the frames so far, for whoever watches the pass.
  auto cancelled = [&](int64_t handed, uint32_t appended) {
    std::lock_guard lock(mutex);
    const auto it = clips.find(clipID);
    if (it != clips.end()) {
      it->second->analysisFramesHanded = handed;
      it->second->analysisFramesAppended = appended;
    }
    return stopping || it == clips.end() || it->second->analysisCancelled;
  };

  AnalysisReport report;
  // An effect that is no FxAnalyzer gives null here; the pass then ends at once with `ran` not
  // set.
  const auto analyzer = std::dynamic_pointer_cast<FxAnalyzer>(effect);
  if (analyzer) {
    report.ran = true;
    const ClipTiming& timing = settings.timing;
    report.offered = CMTimeRangeMake(timing.timelineStart, timing.duration);
    // Starts out as the whole offered range, so an effect that leaves it alone gets the full clip.
    report.desired = report.offered;
    report.frameDuration = timing.frameDurationTime();
    FxError error;
    // The color primaries are read once here, so a change during the pass does not reach its
    // frames.
    AnalysisFrames frames(settings, currentColorPrimaries() == kFxColorPrimaries_Rec2020);
    try {
      report.desiredOk =
          analyzer->desiredAnalysisTimeRange(&report.desired, report.offered, &error);
      if (report.desiredOk) {
        report.setupOk =
            analyzer->setupAnalysisForTimeRange(report.desired, report.frameDuration, &error);
      }
      // With a zero or negative step the times would never reach the end of the range, and the
      // loop would run to its frame limit.
      const bool stepsForward = CMTIME_IS_NUMERIC(report.frameDuration) &&
                                CMTimeCompare(report.frameDuration, kCMTimeZero) > 0;
      if (report.setupOk && stepsForward) {
        const CMTime end = CMTimeRangeGetEnd(report.desired);
        {
          std::lock_guard lock(mutex);
          const auto it = clips.find(clipID);
          if (it != clips.end()) {
            it->second->analysisFramesInRange = framesIn(report.desired, report.frameDuration);
          }
        }
        for (int32_t k = 0; k < kMaxAnalysisFrames; ++k) {
          // Computed from the start each time rather than from the previous frame, so rounding
          // cannot add up. The end is exclusive: 1 s at 1/25 s hands k = 0 to 24.
          const CMTime t = CMTimeAdd(report.desired.start, CMTimeMultiply(report.frameDuration, k));
          if (!CMTIME_IS_NUMERIC(t) || CMTimeCompare(t, end) >= 0) break;
          if (cancelled(static_cast<int64_t>(report.frameTimes.size()), report.framesAppended)) {
            report.cancelled = true;
            break;
          }
          const ClipFrameRequest request{k, t, CMTimeSubtract(t, timing.timelineStart)};
          // One frame at a time: this one's surface goes when the effect is done with it.
          std::shared_ptr<FxImageTile> tile = frames.frame(request);
          // A frame without a picture is skipped, not fatal: it enters neither list and does not
          // count as handed.
          if (!tile) continue;
          // Noted before the call, so if analyzeFrame throws, frameTimes has one entry more than
          // frameResults.
          report.frameTimes.push_back(t);
          const bool appended = analyzer->analyzeFrame(tile, t, &error);
          report.frameResults.push_back(appended);
          if (appended) ++report.framesAppended;
        }
        (void)cancelled(static_cast<int64_t>(report.frameTimes.size()), report.framesAppended);
      }
      // Reached after a refused range, a refused setup and a cancellation too, not just after a
      // full pass.
      report.cleanupOk = analyzer->cleanupAnalysis(&error);
    } catch (...) {
      // The exception stops here so that the code below still ends the pass; otherwise the clip
      // would stay in state 2 and refuse new passes.
      Log::systemLog("TARVELFCP host: the effect threw during the analysis pass");
    }
    report.pictureFailure = frames.failure();
  }
  std::lock_guard lock(mutex);
  // Looked up again because the clip may have been removed while the effect ran; its report is
  // then dropped.
  const auto it = clips.find(clipID);
  if (it != clips.end()) finishAnalysisLocked(*it->second, std::move(report));
}

}  // namespace TarvelHost
