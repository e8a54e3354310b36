// Instances made and dropped while their watches tick, bumps are queued from several threads,
// picks arrive on the host thread and After Effects changes under them. Run under the thread
// sanitizer; in any build it checks that every instance went, that none was touched after it
// went, and that the host saw no call outside its rules.
#include "WatchFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using TarvelHost::ClipID;
using namespace std::chrono_literals;

class WatchStressTest : public WatchTest {
 protected:
  // A pick in the comp menu, as the parameter-change handling makes it: the clip's comp, the
  // target probed now and written.
  void pick(ClipID clip, const std::shared_ptr<TarvelFCPPlugIn>& effect, const std::string& comp) {
    host->runOnHostThread([this, clip, effect, comp] {
      const auto manager = host->apiManager(clip);
      if (!manager) return;
      const auto getAPI = manager->apiForProtocol<FxParameterRetrievalAPI_v6>();
      const auto setAPI = manager->apiForProtocol<FxParameterSettingAPI_v5>();
      if (!getAPI || !setAPI) return;
      (void)setAPI->setStringParameterValue(comp, kTarvelParamAEComp);
      const int32_t g = effect->tarvelTargetNowForComp(comp, projectPath);
      effect->tarvelWriteGeneration(g, comp, kCMTimeZero, *getAPI, *setAPI);
    });
  }
};

TEST_F(WatchStressTest, InstancesComeAndGoWhileTheirWatchesTick) {
  constexpr auto kRun = 3s;
  const auto end = std::chrono::steady_clock::now() + kRun;
  std::atomic<int> made{0};
  std::vector<std::weak_ptr<TarvelFCPPlugIn>> everyInstance;
  std::mutex everyInstanceMutex;
  const auto remember = [&](const std::shared_ptr<TarvelFCPPlugIn>& effect) {
    std::lock_guard lock(everyInstanceMutex);
    everyInstance.push_back(effect);
  };

  // Clips that live through the whole run, their watches ticking.
  std::vector<ClipID> steady;
  for (int i = 0; i < 8; ++i) {
    const ClipID clip = host->addClip();
    ASSERT_TRUE(
        host->userSetValue(clip, kTarvelParamAEComp, std::string(i % 2 ? "Main" : "Other")));
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, projectPath));
    ASSERT_TRUE(host->requestRenderState(clip, kCMTimeZero).ok);
    remember(instance(clip));
    steady.push_back(clip);
    ++made;
  }

  std::vector<std::thread> threads;
  // Clips made, linked, bumped, picked and dropped again.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 7);
      while (std::chrono::steady_clock::now() < end) {
        const ClipID clip = host->addClip();
        auto effect = instance(clip);
        if (!effect) continue;
        ++made;
        remember(effect);
        (void)host->userSetValue(clip, kTarvelParamAEComp, std::string("Main"));
        (void)host->userSetValue(clip, kTarvelParamAEProject, projectPath);
        (void)host->requestRenderState(clip, kCMTimeZero);
        const int rounds = 1 + static_cast<int>(random() % 4);
        for (int r = 0; r < rounds; ++r) {
          effect->tarvelQueueBump();
          pick(clip, effect, r % 2 ? "Main" : "Other");
          effect->tarvelStartBumper();
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        }
        // Dropped with bumps queued and a pick possibly still on its way.
        effect->tarvelQueueBump();
        effect.reset();
        host->removeClip(clip);
      }
    });
  }
  // Bumps of the steady clips from threads of their own.
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < end) {
      for (const ClipID clip : steady) {
        if (const auto effect = instance(clip)) effect->tarvelQueueBump();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // After Effects changes; the host goes to the background and back; time moves on, busy
  // spells come and go.
  threads.emplace_back([&] {
    int step = 0;
    while (std::chrono::steady_clock::now() < end) {
      (void)server->bumpRevision(step % 2 ? "Main" : "Other");
      showFront(step % 3 == 0 ? "com.adobe.AfterEffects" : "com.apple.FinalCut");
      if (step % 5 == 0) {
        aeside::Faults busy;
        busy.closeAfterRequest = true;
        busy.requests = 2;
        server->setFaults(busy);
      }
      advanceClock(0.7);
      ++step;
      std::this_thread::sleep_for(60ms);
    }
  });
  for (auto& thread : threads) thread.join();

  server->clearFaults();
  for (const ClipID clip : steady) {
    const auto effect = instance(clip);
    ASSERT_TRUE(effect);
    EXPECT_GT(effect->tickCount(), 0u) << "the watch ticked";
    EXPECT_GT(bumpsOf(*effect), 0) << "bumps ran";
  }
  EXPECT_TRUE(host->violations().empty()) << host->violations().front();

  for (const ClipID clip : host->clips()) {
    if (const auto effect = instance(clip)) stopWatch(*effect);
  }
  drainBumps();
  host->waitUntilIdle();
  host.reset();
  // Ticks that were running when their instance went have ended by now.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    std::lock_guard lock(everyInstanceMutex);
    for (const auto& weak : everyInstance) {
      if (!weak.expired()) return false;
    }
    return true;
  }));
  EXPECT_EQ(static_cast<size_t>(made.load()), log.linesStartingWith("TARVELFCP dealloc").size());
  EXPECT_GT(made.load(), 12);
}

}  // namespace
