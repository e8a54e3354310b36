// A Send as the editor's user makes it: "Send clip to After Effects" picked in the clip's "Comp"
// popup, then the wait for its end. The effect asks the host for an analysis pass, writes the
// clip's frames into a movie, has After Effects build a comp of it and links the clip to that
// comp at its next bump; a failure shows in the popup as "Send failed: " and the reason. The
// Send has ended once the pass has ended and either the clip names a new comp (its "AE Comp"
// changed, or a "Tarvel Send" step joined the undo history) or a bump that began after the
// failure was logged has run, so that the popup shows this Send's failure and not an earlier
// one's.
//
// Threads: the main thread; the host and the effect run their own.
#pragma once

#include "EffectLog.h"

#include <tarvel/host/HostModel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace TarvelHostTool {

// How long a Send may go without a sign of progress (a frame handed, the pass's end) before
// the wait gives up: the effect may take 20 s a frame while its writer catches up, and after
// the last frame 120 s to finish the movie and up to 2 minutes for After Effects to build the
// comp.
inline constexpr double kSendDeadlineSeconds = 600;

struct SendResult {
  std::uint32_t frames = 0;           // frames appended to the movie
  std::optional<std::string> linked;  // the comp the clip now names
  std::string failure;                // the popup's text after "Send failed: "
  double seconds = 0;                 // from the pick to the end
};

struct SendWait {
  double deadlineSeconds = kSendDeadlineSeconds;
  // Called every few milliseconds while the Send runs (for a progress bar).
  std::function<void(const TarvelHost::AnalysisProgress&, double seconds)> progress;
};

// The progress bar's text while a Send runs: the pass's frames, then the hand-off.
std::string sendProgressText(const TarvelHost::AnalysisProgress& progress, double seconds);

// Picks the Send entry of `clip` (named `name` in reasons) and waits for the Send's end.
// Throws RunFailure when the popup has no Send entry or the Send shows no progress within the
// deadline.
SendResult sendClip(TarvelHost::HostModel& host, TarvelHost::ClipID clip, const std::string& name,
                    const EffectLog& log, const SendWait& wait);

}  // namespace TarvelHostTool
