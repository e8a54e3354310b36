/*
 * Renders clips at the host's current time on a thread of its own and hands the results to a
 * callback. Callers only note clips under the mutex and wake the thread, which takes the whole set
 * at once and renders with the mutex released. The time and state last rendered are kept per clip,
 * so a look that finds both unchanged renders nothing.
 */
#include "ViewerWorker.h"

#include "HostCore.h"

#include <algorithm>

namespace TarvelHost {
namespace {

// Compares the exact fields, so 1/25 and 2/50 count as different; that costs at most one more
// render.
bool sameTime(CMTime a, CMTime b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags &&
         a.epoch == b.epoch;
}

// Whether the clip's effect covers `time`: from its start up to (not including) its end.
bool effectCovers(const ClipTiming& timing, CMTime time) {
  // With a start of 2 s and a duration of 3 s, 2 s is covered and 5 s is not.
  const CMTime start = timing.effectStartTime();
  const CMTime end = CMTimeAdd(start, timing.effectDurationTime());
  return CMTimeCompare(time, start) >= 0 && CMTimeCompare(time, end) < 0;
}

}  // namespace

ViewerWorker::ViewerWorker(HostModel& host, HostModel::Core& core, ViewerOptions options)
    : host_(host), core_(core), options_(std::move(options)), thread_([this] { run(); }) {}

// A render under way is finished first; clips still waiting are dropped.
ViewerWorker::~ViewerWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  thread_.join();
}

void ViewerWorker::look(ClipID clip) {
  {
    std::lock_guard lock(mutex_);
    pending_.insert(clip);
  }
  wake_.notify_one();
}

void ViewerWorker::lookAtAll() {
  {
    std::lock_guard lock(mutex_);
    all_ = true;
  }
  wake_.notify_one();
}

// Also returns when the worker is stopping. Do not call it from onRender: the worker stays busy
// until that callback returns.
void ViewerWorker::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return stopping_ || (!busy_ && !all_ && pending_.empty()); });
}

bool ViewerWorker::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ViewerWorker::run() {
  for (;;) {
    std::set<ClipID> clips;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      idle_.notify_all();
      wake_.wait(lock, [&] { return stopping_ || all_ || !pending_.empty(); });
      if (stopping_) return;
      busy_ = true;
      // Looks that arrive during this batch gather in the emptied set and get a round of their
      // own.
      clips.swap(pending_);
      if (all_) {
        all_ = false;
        for (ClipID clip : host_.clips()) clips.insert(clip);
      }
    }
    for (ClipID clip : clips) {
      if (stopping()) return;
      show(clip);
    }
  }
}

void ViewerWorker::show(ClipID clip) {
  const auto known = host_.clips();
  if (std::find(known.begin(), known.end(), clip) == known.end() || !host_.effect(clip)) {
    shown_.erase(clip);
    return;
  }
  const CMTime time = host_.currentTime();
  if (!effectCovers(host_.timing(clip), time)) {
    shown_.erase(clip);  // nothing of the effect on screen
    return;
  }
  // A parameter action still open: its end has the viewer look again.
  if (core_.actionOpen(clip)) return;

  const auto found = shown_.find(clip);
  if (found != shown_.end() && sameTime(found->second.time, time)) {
    // An equal time is not enough, the state bytes must match too; when no state can be had, the
    // clip is rendered.
    const RenderStateResult state = host_.requestRenderState(clip, time);
    if (state.ok && state.state && *state.state == found->second.state) return;
  }
  ViewerRender render{clip, time, host_.renderFrame(clip, time, options_.render)};
  if (render.rendered.failure == "no effect") {  // removed meanwhile
    shown_.erase(clip);
    return;
  }
  // A render that failed for another reason is recorded and reported as well.
  Shown& shown = shown_[clip];
  shown.time = time;
  shown.state =
      render.rendered.state.state ? *render.rendered.state.state : std::vector<std::uint8_t>{};
  if (options_.onRender) options_.onRender(render);
}

}  // namespace TarvelHost
