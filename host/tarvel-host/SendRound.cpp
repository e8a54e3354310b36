/*
 * Picks the Send entry in a clip's popup and polls the host until the Send is linked, has failed
 * or has stalled. sendClip notes the clip's state before the pick and judges each later look
 * against it, so leftovers of an earlier Send don't count. The small readers above it fetch
 * parameter values, popup entries and undo steps, and the text functions word the progress bar and
 * the stall reason.
 */
#include "SendRound.h"

#include "Console.h"
#include "HostArguments.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuEntries.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace TarvelHostTool {
namespace {

using Clock = std::chrono::steady_clock;
using TarvelHost::AnalysisProgress;
using TarvelHost::ClipID;
using TarvelHost::HostModel;

constexpr auto kPoll = std::chrono::milliseconds(20);

// Gives an empty string both for a missing parameter and for one that holds another type.
std::string stringValue(const HostModel& host, ClipID clip, std::uint32_t parameter) {
  const auto value = host.value(clip, parameter);
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  return text != nullptr ? *text : std::string();
}

std::vector<std::string> popupEntries(const HostModel& host, ClipID clip) {
  const auto popup = host.parameter(clip, kTarvelParamComp);
  return popup ? popup->entries : std::vector<std::string>{};
}

// The undo history belongs to the host, not to a clip, so a "Tarvel Send" step from any clip
// raises this count.
std::size_t sendSteps(const HostModel& host) {
  const std::vector<std::string> names = host.undoStepNames();
  return std::size_t(std::count(names.begin(), names.end(), "Tarvel Send"));
}

// The popup's failure text, when it shows one.
std::optional<std::string> failureShown(const HostModel& host, ClipID clip) {
  for (const std::string& entry : popupEntries(host, clip)) {
    if (entry.starts_with(kTarvelSendFailedPrefix)) {
      return entry.substr(kTarvelSendFailedPrefix.size());
    }
  }
  return std::nullopt;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string entriesText(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + ("#" + std::to_string(i) + " \"" + entries[i] + "\"");
  }
  return text.empty() ? "no entries" : text;
}

// What the wait saw last, for the reason it gives up with.
std::string stalledText(const std::string& name, double deadline, const AnalysisProgress& p,
                        bool passOfItsOwn) {
  // %g drops trailing zeros, so 600.0 reads "600".
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", deadline);
  std::string text = "the Send of " + name + " showed no progress for " + seconds + " s: ";
  if (p.state != 0) {
    return text + "the analysis pass is still " + (p.state == 1 ? "waiting to start" : "running") +
           " (" + std::to_string(p.framesHanded) + " of " + std::to_string(p.framesInRange) +
           " frames handed, " + std::to_string(p.framesAppended) + " appended)";
  }
  return text +
         (passOfItsOwn ? "its analysis pass ended (" + std::to_string(p.framesAppended) +
                             " frames appended), but "
                       : "no analysis pass ran, and ") +
         "the clip was not linked and its popup shows no failure";
}

}  // namespace

std::string sendProgressText(const TarvelHost::AnalysisProgress& progress, double seconds) {
  char text[160];
  if (progress.state == 0) {
    std::snprintf(text, sizeof text, "send: waiting for the clip's link (%.0f s)", seconds);
    return text;
  }
  // Average time per frame handed so far: 40 frames in 10 s give 250 ms. It is 0 until the first
  // frame, which avoids a division by zero.
  const double milliseconds =
      progress.framesHanded > 0 ? seconds * 1000.0 / double(progress.framesHanded) : 0;
  std::string bar = progressText(progress.framesHanded, progress.framesInRange, milliseconds);
  // The check for a range above zero keeps an empty range, where 0 >= 0 holds, from showing as
  // finished.
  if (progress.framesInRange > 0 && progress.framesHanded >= progress.framesInRange) {
    // The last frame is in: the effect finishes the movie and After Effects builds the comp.
    std::snprintf(text, sizeof text, "  finishing the movie, building the comp (%.0f s)", seconds);
    bar += text;
  }
  return bar;
}

SendResult sendClip(HostModel& host, ClipID clip, const std::string& name, const EffectLog& log,
                    const SendWait& wait) {
  const std::vector<std::string> entries = popupEntries(host, clip);
  const auto entry = std::find(entries.begin(), entries.end(), kTarvelSendEntry);
  if (entry == entries.end()) {
    throw RunFailure{"the popup of " + name + " has no entry \"" + std::string(kTarvelSendEntry) +
                     "\" (" + entriesText(entries) + ")"};
  }
  // The popup's value is the entry's position, so it is looked up by text here and not assumed.
  const auto index = static_cast<std::int32_t>(entry - entries.begin());

  // These four values must be read before the pick, since the Send may get far, or even end,
  // before the first look in the loop.
  const AnalysisProgress before = host.analysisProgress(clip);
  const std::string compBefore = stringValue(host, clip, kTarvelParamAEComp);
  const std::size_t sendStepsBefore = sendSteps(host);
  const std::uint64_t failuresBefore = log.sendFailures().count;
  const Clock::time_point start = Clock::now();
  if (!host.userSetValue(clip, kTarvelParamComp, index)) {
    throw RunFailure{"the popup of " + name + " does not take entry #" + std::to_string(index)};
  }
  host.waitUntilIdle();

  SendResult result;
  Clock::time_point lastProgress = Clock::now();
  AnalysisProgress seen = before;
  // The pause sits in the loop's step, so the first look comes at once and a break skips it.
  for (;; std::this_thread::sleep_for(kPoll)) {
    const AnalysisProgress now = host.analysisProgress(clip);
    // The deadline counts from the last change, not from the pick: with 600 s, a Send may run for
    // an hour as long as frames keep being handed.
    if (now.state != seen.state || now.framesHanded != seen.framesHanded ||
        now.passesEnded != seen.passesEnded) {
      lastProgress = Clock::now();
    }
    seen = now;
    if (wait.progress) wait.progress(now, secondsSince(start));

    // Without a pass ended since the pick, framesAppended could still be an earlier pass's number,
    // so zero is reported.
    const bool passOfItsOwn = now.passesEnded > before.passesEnded;
    if (now.state == 0) {
      result.frames = passOfItsOwn ? now.framesAppended : 0;
      const std::string comp = stringValue(host, clip, kTarvelParamAEComp);
      const TarvelHost::ActionHistory actions = host.actionHistory(clip);
      // A repeated Send can link to a comp of the same name, which only the added undo step
      // reveals. An action still open means the link is not finished yet, so the loop looks again.
      if (!comp.empty() && (comp != compBefore || sendSteps(host) > sendStepsBefore) &&
          !actions.open) {
        result.linked = comp;
        break;
      }
      const SendFailureMarks failures = log.sendFailures();
      // An action that began before the failure was logged may have left an older text in the
      // popup: with a failure at 5 s, one begun at 4 s proves nothing, one begun at 6 s does.
      if (failures.count > failuresBefore && actions.lastEndedBegan &&
          *actions.lastEndedBegan > failures.last) {
        if (auto shown = failureShown(host, clip)) {
          result.failure = std::move(*shown);
          break;
        }
      }
    }
    // Tested after both outcomes, so a Send that ends just at the deadline still counts.
    if (secondsSince(lastProgress) > wait.deadlineSeconds) {
      throw RunFailure{stalledText(name, wait.deadlineSeconds, now, passOfItsOwn)};
    }
  }
  // Taken before the last wait, so the host's settling is not part of the Send's time.
  result.seconds = secondsSince(start);
  host.waitUntilIdle();
  return result;
}

}  // namespace TarvelHostTool
