#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/dispatch/DispatchProcessorCount.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchWorkerPool.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tarvel::Testing::kFaultDeadline;

TEST(DispatchApply, RunsEveryIterationExactlyOnce) {
  for (const std::size_t iterations :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    for (const unsigned width : {0u, 1u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message() << iterations << " iterations, width " << width);
      std::vector<std::atomic<int>> runs(iterations);
      Dispatch::apply(
          iterations, [&](std::size_t i) { runs[i].fetch_add(1); }, width);
      for (std::size_t i = 0; i < iterations; ++i)
        ASSERT_EQ(runs[i].load(), 1) << "iteration " << i;
    }
  }
}

TEST(DispatchApply, SpreadsOverWorkersUpToItsWidth) {
  // Four iterations that each wait until all four run at once: only a width of four lanes
  // (the caller and three workers) can finish them before the deadline.
  Dispatch::WorkerPool pool(4, 4);
  std::atomic<int> arrived{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> mostAtOnce{0};
  Dispatch::apply(
      4,
      [&](std::size_t) {
        const int now = inFlight.fetch_add(1) + 1;
        for (int seen = mostAtOnce.load();
             now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + kFaultDeadline;
        while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        inFlight.fetch_sub(1);
      },
      4, pool);
  EXPECT_EQ(mostAtOnce.load(), 4);
}

TEST(DispatchApply, CallerFinishesAloneWhenEveryWorkerIsBlocked) {
  // The pool's only worker is held until the job is done: the caller must run every iteration.
  // The semaphores outlive the pool, whose end waits for the worker still using them.
  Dispatch::Semaphore release(0);
  Dispatch::Semaphore blocked(0);
  Dispatch::WorkerPool pool(1, 1);
  pool.post([&] {
    blocked.signal();
    release.wait();
  });
  ASSERT_TRUE(blocked.waitFor(kFaultDeadline));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> offCaller{0};
  std::atomic<int> runs{0};
  Dispatch::apply(
      16,
      [&](std::size_t) {
        if (std::this_thread::get_id() != caller) offCaller.fetch_add(1);
        runs.fetch_add(1);
      },
      4, pool);
  EXPECT_EQ(runs.load(), 16);
  EXPECT_EQ(offCaller.load(), 0);
  release.signal();
}

TEST(DispatchProcessorCount, IsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(Dispatch::activeProcessorCount(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
