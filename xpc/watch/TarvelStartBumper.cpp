// Starting the watch: a timer on a serial queue of the instance's own, every half second.
#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/log/SystemLog.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

constexpr std::chrono::nanoseconds kFirstTick{500000000};
constexpr std::chrono::nanoseconds kTickInterval{500000000};
constexpr std::chrono::nanoseconds kTickLeeway{50000000};

}  // namespace

void TarvelFCPPlugIn::tarvelStartBumper() {
  {
    std::lock_guard lock(instanceLock_);
    if (bumperStarted()) return;
    setBumperStarted(true);
  }
  // The timer keeps its queue alive; the instance holds no other reference to it.
  const TarvelTimerRef timer =
      Dispatch::TimerSource::make(Dispatch::Queue::make("tarvel.fcp.watch"));
  timer->setTimer(Dispatch::Clock::now() + kFirstTick, kTickInterval, kTickLeeway);
  // The handler does not own the instance: a tick holds it for its own length only, so the
  // teardown never overlaps a tick, and a tick after the teardown finds nothing to touch.
  timer->setEventHandler([weak = weak_from_this()] {
    if (const std::shared_ptr<TarvelFCPPlugIn> self = weak.lock()) self->tarvelWatchTick();
  });
  setWatchTimer(timer);
  timer->resume();
  Log::systemLog("TARVELFCP watch started");
}
