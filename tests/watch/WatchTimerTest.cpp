#include "WatchFixture.h"

#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Tarvel::Testing::waitUntil;

class WatchTimerTest : public WatchTest {};

TEST_F(WatchTimerTest, StartingFromManyThreadsMakesOneTimer) {
  auto effect = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) effect->tarvelStartBumper();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(effect->bumperStarted());
  const TarvelTimerRef timer = effect->watchTimer();
  ASSERT_TRUE(timer);
  EXPECT_EQ("tarvel.fcp.watch", timer->queue()->label());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch started").size());
  EXPECT_TRUE(waitUntil([&] { return effect->tickCount() >= 2; })) << "the timer ticks";
  EXPECT_EQ(timer, effect->watchTimer());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch started").size());
}

TEST_F(WatchTimerTest, TheFirstTickComesHalfASecondInThenEveryHalfSecond) {
  auto effect = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  const auto started = std::chrono::steady_clock::now();
  effect->tarvelStartBumper();
  // When each of the first four ticks began, seen from outside.
  std::vector<double> ticks;
  uint32_t seen = 0;
  while (ticks.size() < 4 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    const uint32_t n = effect->tickCount();
    for (; seen < n && ticks.size() < 4; ++seen) {
      ticks.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(4u, ticks.size());
  // Never early; late by at most what a loaded machine adds.
  EXPECT_GE(ticks[0], 0.49);
  EXPECT_LT(ticks[0], 0.9);
  const double interval = (ticks[3] - ticks[0]) / 3;
  EXPECT_GT(interval, 0.4);
  EXPECT_LT(interval, 0.7);
}

// The whole road: the render state starts the watch, the first tick's bump writes the
// generation, an edit in After Effects moves it.
TEST_F(WatchTimerTest, AnEditInAfterEffectsReachesTheClip) {
  const TarvelHost::ClipID clip = host->addClip();
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main")));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, projectPath));
  host->waitUntilIdle();
  ASSERT_TRUE(host->requestRenderState(clip, kCMTimeZero).ok);
  const auto effect = instance(clip);
  ASSERT_TRUE(effect && effect->watchTimer());

  const int32_t first = generationNow("Main");
  EXPECT_TRUE(waitUntil([&] { return generationOf(clip) == first; })) << generationOf(clip);
  ASSERT_TRUE(server->bumpRevision("Main"));
  const int32_t second = generationNow("Main");
  ASSERT_NE(first, second);
  EXPECT_TRUE(waitUntil([&] { return generationOf(clip) == second; })) << generationOf(clip);
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch revision ").size());
  EXPECT_EQ("Tarvel Refresh", host->undoStepNames().back());
  EXPECT_TRUE(host->violations().empty());
}

// The host drops an instance while its tick waits on the link: the tick ends first, then the
// instance goes, and nothing runs for it afterwards.
TEST_F(WatchTimerTest, AnInstanceDroppedDuringATickGoesWhenTheTickEnds) {
  const TarvelHost::ClipID clip = host->addClip();
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main")));
  host->waitUntilIdle();
  std::weak_ptr<TarvelFCPPlugIn> weak = instance(clip);
  const std::string dealloc = "TARVELFCP dealloc inst=" + address(weak.lock().get());
  aeside::Faults slow;
  slow.replyDelay = std::chrono::milliseconds(800);
  server->setFaults(slow);
  const uint64_t requests = server->requestCount();
  ASSERT_TRUE(host->requestRenderState(clip, kCMTimeZero).ok);
  ASSERT_TRUE(waitUntil([&] { return server->requestCount() > requests; })) << "no probe";

  host->removeClip(clip);
  host->waitUntilIdle();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(waitUntil([&] { return log.linesStartingWith(dealloc).size() == 1; }));
  server->clearFaults();
  drainBumps();
  const uint64_t after = server->requestCount();
  // Two more tick intervals: no probe for the instance that is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(after, server->requestCount());
}

}  // namespace
