#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/dispatch/DispatchWorkerPool.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Dispatch::Clock;
using Dispatch::Queue;
using Dispatch::Semaphore;
using Dispatch::TimerSource;

// Only reached when something is broken. These tests check scheduling, not speed: a fire before
// its deadline, out of order, on another queue or one too many is the fault they look for; how
// late fires come is bench/dispatch's figure.
constexpr auto kWait = Tarvel::Testing::kFaultDeadline;

// Milliseconds from `origin` to `when`, so that a failure prints readable numbers.
long long msAfter(Clock::time_point origin, Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - origin).count();
}

// Lets a wrongly scheduled extra fire happen before the test counts the fires.
void giveTimeForAStrayFire() { std::this_thread::sleep_for(100ms); }

TEST(DispatchTimerSource, FiresOnItsQueueFromStartAndThenOncePerIntervalNeverEarly) {
  constexpr auto kInterval = 50ms;
  constexpr auto kLeeway = 20ms;
  constexpr size_t kFires = 6;
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  std::vector<Clock::time_point> fires;  // touched only on the queue
  bool onQueue = true;
  auto enough = Semaphore::make(0);
  timer->setEventHandler([&] {
    onQueue = onQueue && queue->isCurrent();
    fires.push_back(Clock::now());
    if (fires.size() == kFires) enough->signal();
  });
  const Clock::time_point start = Clock::now() + 100ms;
  timer->setTimer(start, kInterval, kLeeway);
  timer->resume();
  ASSERT_TRUE(enough->waitFor(kWait));
  timer->cancel();
  queue->sync([&] {
    EXPECT_TRUE(onQueue);
    ASSERT_GE(fires.size(), kFires);
    for (size_t k = 0; k < kFires; ++k) {
      SCOPED_TRACE("fire " + std::to_string(k));
      const auto deadline = static_cast<long long>(k) * kInterval.count();
      // Never early, and so at most one fire per deadline: however late fire k - 1 came, fire
      // k waits for deadline k (a loaded machine may merge deadlines, never add fires).
      EXPECT_GE(fires[k], start + static_cast<int>(k) * kInterval)
          << msAfter(start, fires[k]) << " ms after start, deadline " << deadline;
    }
  });
}

TEST(DispatchTimerSource, StaysSuspendedUntilResumed) {
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  std::atomic<int> fires{0};
  auto fired = Semaphore::make(0);
  timer->setEventHandler([&] {
    ++fires;
    fired->signal();
  });
  timer->setTimer(Clock::now(), 5ms, 0ms);
  giveTimeForAStrayFire();
  EXPECT_EQ(fires, 0);
  timer->resume();
  EXPECT_TRUE(fired->waitFor(kWait));
  timer->cancel();
  // A handler may still run (cancel does not wait for it), and it uses `fires` and `fired` of
  // this scope: the queue lets it finish first.
  queue->sync([] {});
}

TEST(DispatchTimerSource, NonPositiveIntervalFiresOnce) {
  for (const Clock::duration interval : {Clock::duration::zero(), Clock::duration(-1ms)}) {
    SCOPED_TRACE(interval.count());
    auto queue = Queue::make("tarvel.test.oneshot");
    auto timer = TimerSource::make(queue);
    std::atomic<int> fires{0};
    auto fired = Semaphore::make(0);
    timer->setEventHandler([&] {
      ++fires;
      fired->signal();
    });
    timer->setTimer(Clock::now() + 5ms, interval, 0ms);
    timer->resume();
    ASSERT_TRUE(fired->waitFor(kWait));
    giveTimeForAStrayFire();
    queue->sync([] {});
    EXPECT_EQ(fires, 1);
  }
}

TEST(DispatchTimerSource, SetTimerOnARunningTimerReplacesItsSchedule) {
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  auto fired = Semaphore::make(0);
  timer->setEventHandler([fired] { fired->signal(); });
  timer->setTimer(Clock::now() + 1h, 1h, 0ms);
  timer->resume();
  const Clock::time_point start = Clock::now() + 10ms;
  timer->setTimer(start, 1h, 0ms);
  ASSERT_TRUE(fired->waitFor(kWait));
  EXPECT_GE(Clock::now(), start);
  timer->cancel();
}

TEST(DispatchTimerSource, LeewayLetsAnEarlierTimerWaitForALaterOne) {
  // Windows [t, t+200ms] and [t+100ms, t+300ms] overlap: one wake-up inside both serves the two,
  // so the first timer is held back at least until the second one's deadline.
  auto queue = Queue::make("tarvel.test.coalesce");
  auto early = TimerSource::make(queue);
  auto late = TimerSource::make(queue);
  Clock::time_point earlyFire, lateFire;  // written on the queue
  auto fired = Semaphore::make(0);
  early->setEventHandler([&] {
    earlyFire = Clock::now();
    fired->signal();
  });
  late->setEventHandler([&] {
    lateFire = Clock::now();
    fired->signal();
  });
  const Clock::time_point t = Clock::now() + 50ms;
  early->setTimer(t, 0ms, 200ms);
  late->setTimer(t + 100ms, 0ms, 200ms);
  early->resume();
  late->resume();
  ASSERT_TRUE(fired->waitFor(kWait));
  ASSERT_TRUE(fired->waitFor(kWait));
  queue->sync([&] {
    EXPECT_GE(earlyFire, t + 100ms) << msAfter(t, earlyFire) << " ms";
    EXPECT_GE(lateFire, t + 100ms) << msAfter(t, lateFire) << " ms";
  });
}

TEST(DispatchTimerSource, HandlersOfOneQueueNeverOverlap) {
  constexpr int kFiresEach = 20;
  auto queue = Queue::make("tarvel.fcp.watch");
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  auto guarded = [&] {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(1ms);
    inFlight.fetch_sub(1);
  };
  auto reached = Semaphore::make(0);
  std::vector<std::shared_ptr<TimerSource>> timers;
  for (const auto interval : {2ms, 3ms}) {
    timers.push_back(TimerSource::make(queue));
    timers.back()->setEventHandler([guarded, reached, count = std::make_shared<int>(0)] {
      guarded();
      if (++*count == kFiresEach) reached->signal();
    });
    timers.back()->setTimer(Clock::now(), interval, 0ms);
    timers.back()->resume();
  }
  for (int i = 0; i < 50; ++i) queue->async(guarded);  // plain items in between
  ASSERT_TRUE(reached->waitFor(kWait));
  ASSERT_TRUE(reached->waitFor(kWait));
  for (auto& timer : timers) timer->cancel();
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
}

TEST(DispatchTimerSource, AFireWaitingOnTheQueueAbsorbsTheOnesThatComeDue) {
  // A slow tick must not leave a backlog of ticks behind it: while the first handler blocks,
  // about twenty deadlines pass, yet at most one fire may be waiting on the queue.
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  std::vector<char> events;  // touched only on the queue: 'f' a fire, 'm' the marker
  auto entered = Semaphore::make(0);
  auto release = Semaphore::make(0);
  timer->setEventHandler([&] {
    events.push_back('f');
    if (events.size() == 1) {
      entered->signal();
      EXPECT_TRUE(release->waitFor(kWait));
    }
  });
  timer->setTimer(Clock::now(), 5ms, 0ms);
  timer->resume();
  ASSERT_TRUE(entered->waitFor(kWait));
  std::this_thread::sleep_for(100ms);
  queue->async([&] {
    events.push_back('m');
    timer->cancel();  // here, not earlier: a cancel would hide fires waiting before the marker
  });
  release->signal();
  queue->sync([&] {
    const auto marker = std::find(events.begin(), events.end(), 'm');
    ASSERT_NE(marker, events.end());
    EXPECT_LE(marker - events.begin(), 2)
        << "fires queued up behind the slow one: " << std::string(events.begin(), events.end());
  });
}

size_t threadsInThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

TEST(DispatchTimerSource, AThousandTimersNeedNoThreadEach) {
  constexpr int kTimers = 1000;
  constexpr int kFiresEach = 3;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto allReached = Semaphore::make(0);
  std::atomic<int> reached{0};
  std::vector<std::shared_ptr<TimerSource>> timers;
  for (int i = 0; i < kTimers; ++i) {
    // As the watch does it: the timer keeps its queue, the maker drops its own reference.
    timers.push_back(TimerSource::make(Queue::make("tarvel.fcp.watch")));
    timers.back()->setEventHandler([&, count = std::make_shared<int>(0)] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      if (++*count == kFiresEach && ++reached == kTimers) allReached->signal();
    });
    timers.back()->setTimer(Clock::now() + 10ms, 20ms, 10ms);
    timers.back()->resume();
  }
  ASSERT_TRUE(allReached->waitFor(kWait));
  const size_t processThreads = threadsInThisProcess();
  for (auto& timer : timers) timer->cancel();
  for (auto& timer : timers) timer->queue()->sync([] {});
  std::lock_guard lock(mutex);
  const unsigned poolLimit = Dispatch::WorkerPool::shared().maxThreads();
  EXPECT_LE(threads.size(), poolLimit);
  // The pool, the timer thread, the pool's watchdog, this thread and a sanitizer's helpers.
  EXPECT_LE(processThreads, poolLimit + 8u);
}

TEST(DispatchTimerSource, CancelDuringARunningHandlerReturnsAndTheHandlerFinishes) {
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  auto entered = Semaphore::make(0);
  auto release = Semaphore::make(0);
  auto cancelReturned = Semaphore::make(0);
  auto cancelHandlerRan = Semaphore::make(0);
  std::atomic<int> fires{0};
  std::atomic<bool> handlerFinished{false};
  std::atomic<bool> cancelHandlerCameAfter{false};
  timer->setEventHandler([&] {
    ++fires;
    entered->signal();
    EXPECT_TRUE(release->waitFor(kWait));
    handlerFinished = true;
  });
  timer->setCancelHandler([&] {
    cancelHandlerCameAfter = handlerFinished.load();
    cancelHandlerRan->signal();
  });
  timer->setTimer(Clock::now(), 10ms, 0ms);  // fires come due while the handler blocks
  timer->resume();
  ASSERT_TRUE(entered->waitFor(kWait));

  std::thread canceller([&] {
    timer->cancel();
    cancelReturned->signal();
  });
  EXPECT_TRUE(cancelReturned->waitFor(kWait)) << "cancel waited for the running handler";
  EXPECT_FALSE(handlerFinished);
  EXPECT_TRUE(timer->isCancelled());
  release->signal();
  canceller.join();

  ASSERT_TRUE(cancelHandlerRan->waitFor(kWait));
  EXPECT_TRUE(handlerFinished);
  EXPECT_TRUE(cancelHandlerCameAfter);
  giveTimeForAStrayFire();
  queue->sync([] {});
  EXPECT_EQ(fires, 1);
}

TEST(DispatchTimerSource, CancelFromItsOwnHandler) {
  auto queue = Queue::make("tarvel.fcp.watch");
  auto timer = TimerSource::make(queue);
  std::atomic<int> fires{0};
  auto cancelled = Semaphore::make(0);
  timer->setEventHandler([&fires, weak = std::weak_ptr<TimerSource>(timer)] {
    ++fires;
    if (auto self = weak.lock()) self->cancel();
  });
  timer->setCancelHandler([cancelled] { cancelled->signal(); });
  timer->setTimer(Clock::now(), 5ms, 0ms);
  timer->resume();
  ASSERT_TRUE(cancelled->waitFor(kWait));
  giveTimeForAStrayFire();
  queue->sync([] {});
  EXPECT_EQ(fires, 1);
  EXPECT_TRUE(timer->isCancelled());
}

TEST(DispatchTimerSource, DroppingTheLastReferenceCancels) {
  auto queue = Queue::make("tarvel.fcp.watch");
  std::atomic<int> fires{0};
  auto fired = Semaphore::make(0);
  auto cancelled = Semaphore::make(0);
  std::weak_ptr<TimerSource> weak;
  {
    auto timer = TimerSource::make(queue);
    weak = timer;
    timer->setEventHandler([&] {
      ++fires;
      fired->signal();
    });
    timer->setCancelHandler([cancelled] { cancelled->signal(); });
    timer->setTimer(Clock::now(), 10ms, 0ms);
    timer->resume();
    ASSERT_TRUE(fired->waitFor(kWait));
  }
  ASSERT_TRUE(cancelled->waitFor(kWait));  // submitted by the timer's destructor
  EXPECT_TRUE(weak.expired());
  const int seen = fires;
  giveTimeForAStrayFire();
  queue->sync([] {});
  EXPECT_EQ(fires, seen);
}

}  // namespace
