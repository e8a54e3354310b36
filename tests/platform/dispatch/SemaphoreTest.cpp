/*
 * Checks the counting semaphore by its outcomes: timed waits give up no earlier than asked and
 * take nothing when they do, the initial count and later signals add up, and concurrent waits and
 * signals balance out. The tests probe with a zero timeout, which takes a unit that is there and
 * fails when none is, so a last failing probe shows that the count is back at zero.
 */
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Dispatch::Semaphore;

// Only reached when something is broken.
constexpr auto kSemaphoreWait = Tarvel::Testing::kFaultDeadline;

TEST(DispatchSemaphore, TimedWaitTimesOutWithoutTakingAndSucceedsOnceSignalled) {
  auto semaphore = Semaphore::make(0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore->waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);  // never gives up early

  // A signal that comes after a waiter gave up stays for the next wait.
  semaphore->signal();
  EXPECT_TRUE(semaphore->waitFor(0ms));
  EXPECT_FALSE(semaphore->waitFor(0ms));

  std::thread signaller([semaphore] {
    std::this_thread::sleep_for(20ms);
    semaphore->signal();
  });
  EXPECT_TRUE(semaphore->waitFor(kSemaphoreWait));
  signaller.join();
  // The one signal was taken above, so a deadline already reached must give false.
  EXPECT_FALSE(semaphore->waitUntil(std::chrono::steady_clock::now()));
}

TEST(DispatchSemaphore, CountsEverySignal) {
  struct Row {
    long initial;
    int signals;
  };
  for (const Row row : {Row{0, 0}, Row{0, 1}, Row{1, 0}, Row{2, 3}}) {
    SCOPED_TRACE("initial " + std::to_string(row.initial) + ", signals " +
                 std::to_string(row.signals));
    auto semaphore = Semaphore::make(row.initial);
    for (int i = 0; i < row.signals; ++i) semaphore->signal();
    // Row{2, 3} must allow exactly five waits; the sixth, below, fails.
    for (long i = 0; i < row.initial + row.signals; ++i) EXPECT_TRUE(semaphore->waitFor(0ms));
    EXPECT_FALSE(semaphore->waitFor(0ms));
  }
}

TEST(DispatchSemaphore, ManyWaitersAndSignallersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  auto semaphore = Semaphore::make(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([semaphore] {
      // Both sides move 8 * 2000 = 16000 units, so a lost signal would leave a waiter blocked and
      // the join below would not return.
      for (int i = 0; i < kEach; ++i) semaphore->wait();
    });
    threads.emplace_back([semaphore] {
      for (int i = 0; i < kEach; ++i) semaphore->signal();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(semaphore->waitFor(0ms));  // every signal was taken exactly once
}

}  // namespace
