/*
 * Races sixteen threads through one Dispatch::once flag, for twenty rounds with a fresh flag each,
 * and checks that the body ran once and that no thread came back without seeing the value it
 * wrote.
 */
#include <tarvel/dispatch/DispatchOnce.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DispatchOnce, BodyRunsExactlyOnceUnderContentionAndEveryCallerSeesItsEffect) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Dispatch::OnceFlag flag;
    std::atomic<int> runs{0};
    int value = 0;  // plain on purpose: once() must publish it to every caller
    std::vector<int> seen(kThreads, -1);
    // Holds the threads back until the sixteenth has arrived, so that their calls to once()
    // contend.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        Dispatch::once(flag, [&] {
          ++runs;
          std::this_thread::yield();  // let the others pile up behind the running body
          value = 1000 + round;
        });
        // Each thread writes a slot of its own, so no lock is needed.
        seen[static_cast<size_t>(t)] = value;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, std::vector<int>(kThreads, 1000 + round));
  }
}

}  // namespace
