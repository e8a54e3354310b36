// Clips of one service share the frames they show: a clip rendering a frame that another clip
// already has (same comp, project, time, generation and revision) draws it without a fetch, and
// the two hold one frame; a new revision is a new frame; the store's budget evicts the least
// recently used, whose clip fetches again, while a tile still drawing an evicted frame keeps it;
// and all of it holds with many clips rendering on many threads at once.
#include "RenderFixture.h"

#include "HeldTile.h"
#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/effect/TarvelFrameBudget.h>
#include <tarvel/effect/TarvelFrameStore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using namespace TarvelHost;

namespace {

constexpr int32_t kClipWidth = 64;
constexpr int32_t kClipHeight = 36;
constexpr size_t kMainFrameBytes = 320 * 180 * 16;

// The service's store with another budget for the length of a test.
class ScopedBudget {
 public:
  explicit ScopedBudget(size_t bytes) : store_(*TarvelFrameStore::process()) {
    store_.setBudget(bytes);
  }
  ~ScopedBudget() { store_.setBudget(kTarvelDefaultFrameBudget); }

 private:
  TarvelFrameStore& store_;
};

class RenderFrameStoreTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_NE(nullptr, TarvelFrameStore::process())
        << "frames are shared unless the setting is off";
    ASSERT_EQ(0u, store().frames()) << "a test starts with no frame held";
  }
  void TearDown() override {
    RenderTest::TearDown();
    EXPECT_EQ(0u, store().frames()) << "the clips are gone, and their frames with them";
  }
  static TarvelFrameStore& store() { return *TarvelFrameStore::process(); }

  ClipID mainClip() {
    const ClipID clip = addClip(kClipWidth, kClipHeight);
    link(clip, "Main");
    return clip;
  }
  // Renders the clip at `time` in two tiles and expects the picture of Main at that time.
  void renderAndExpect(ClipID clip, CMTime time, const TestPicture& expected) {
    const RenderedFrame frame = host->renderFrame(
        clip, time, {.tiles = 2, .threads = 2, .format = RenderFormat::RGBA32Float});
    ASSERT_TRUE(frame.ok) << frame.failure;
    expectImage(frame.floatPixels(), referenceImage(expected, kClipWidth, kClipHeight, false),
                kClipWidth);
  }
  std::string mainKey(int64_t timeValue, uint64_t revision = 0, int32_t generation = 0) const {
    return "Main|" + projectPath + "|" + std::to_string(timeValue) + "/25|" +
           std::to_string(generation) + "|r" + std::to_string(revision);
  }
};

TEST_F(RenderFrameStoreTest, ClipsShowingTheSameFrameMakeOneFetchAndHoldOneFrame) {
  const TestPicture at12 = fetch("Main", 12, 25);
  const TestPicture at13 = fetch("Main", 13, 25);
  const ClipID a = mainClip();
  const ClipID b = mainClip();
  const ClipID c = mainClip();

  renderAndExpect(a, kTime, at12);
  ASSERT_EQ(1u, fetchLines().size());
  renderAndExpect(b, kTime, at12);
  renderAndExpect(c, kTime, at12);
  EXPECT_EQ(1u, fetchLines().size()) << "b and c find the frame a fetched";
  EXPECT_EQ(6u, renderLines().size());
  EXPECT_TRUE(slateLines().empty());
  EXPECT_EQ(instance(a)->framePixels(), instance(b)->framePixels()) << "one frame, not copies";
  EXPECT_EQ(instance(a)->framePixels(), instance(c)->framePixels());
  EXPECT_EQ(mainKey(12), instance(b)->frameKey());
  EXPECT_EQ(1u, store().frames());
  EXPECT_EQ(kMainFrameBytes, store().bytes());

  // Another time is another frame; the one left behind stays for the clips still showing it.
  renderAndExpect(b, CMTimeMake(13, 25), at13);
  EXPECT_EQ(2u, fetchLines().size());
  EXPECT_EQ(2u, store().frames());
  renderAndExpect(a, kTime, at12);
  EXPECT_EQ(2u, fetchLines().size()) << "a still has its frame";

  // A new generation is a new frame too, at the same time.
  ASSERT_TRUE(host->userSetValue(c, 2, int32_t{7}));
  renderAndExpect(c, kTime, at12);
  ASSERT_EQ(3u, fetchLines().size());
  EXPECT_NE(std::string::npos, fetchLines()[2].find(mainKey(12, 0, 7))) << fetchLines()[2];
  EXPECT_NE(instance(a)->framePixels(), instance(c)->framePixels());

  // The last clip to let go of a frame frees it.
  std::weak_ptr<const TarvelFrame> at13Frame = instance(b)->framePixels();
  host->removeClip(b);
  EXPECT_TRUE(at13Frame.expired());
  EXPECT_EQ(2u, store().frames());
}

TEST_F(RenderFrameStoreTest, ANewRevisionIsANewFrame) {
  const ClipID a = mainClip();
  const ClipID b = mainClip();
  const auto ea = instance(a);
  const auto eb = instance(b);
  const RenderedFrame first = host->renderFrame(a, kTime, {.format = RenderFormat::RGBA32Float});
  ASSERT_TRUE(first.ok) << first.failure;
  ASSERT_TRUE(host->renderFrame(b, kTime).ok);
  ASSERT_EQ(1u, fetchLines().size());
  const uint64_t before = ea->seenRevision();
  const TarvelFrameRef oldFrame = ea->framePixels();
  ASSERT_TRUE(oldFrame);

  // After Effects edits the comp: both watches see the new revision and bump their clips to the
  // same generation.
  ASSERT_TRUE(server->bumpRevision("Main"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto settled = [&] {
    return ea->seenRevision() != before && eb->seenRevision() == ea->seenRevision() &&
           host->value(a, 2) == host->value(b, 2) && host->value(a, 2) != ParameterValue{0};
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(settled()) << "the watches did not follow the edit";

  const RenderedFrame edited = host->renderFrame(a, kTime, {.format = RenderFormat::RGBA32Float});
  ASSERT_TRUE(edited.ok) << edited.failure;
  ASSERT_EQ(2u, fetchLines().size()) << "the revision is part of the key";
  const std::string key = fetchLines()[1].substr(std::string("TARVELFCP fetch ").size());
  EXPECT_EQ(0u, key.find("Main|" + projectPath + "|12/25|"));
  EXPECT_NE(std::string::npos, key.find("|r" + std::to_string(ea->seenRevision()) + " -> ok"));
  const TarvelFrameRef newFrame = ea->framePixels();
  ASSERT_TRUE(newFrame);
  EXPECT_NE(0, std::memcmp(oldFrame->pixels(), newFrame->pixels(), kMainFrameBytes))
      << "the edited comp shows its revision";

  ASSERT_TRUE(host->renderFrame(b, kTime).ok);
  EXPECT_EQ(2u, fetchLines().size()) << "b finds the edited frame a fetched";
  EXPECT_EQ(ea->framePixels(), eb->framePixels());
  EXPECT_EQ(1u, store().frames()) << "nobody shows the old revision any more";
}

TEST_F(RenderFrameStoreTest, TheBudgetEvictsTheLeastRecentlyUsedFrame) {
  const ScopedBudget budget(2 * kMainFrameBytes);
  const TestPicture at12 = fetch("Main", 12, 25);
  const TestPicture at13 = fetch("Main", 13, 25);
  const TestPicture at14 = fetch("Main", 14, 25);
  const ClipID a = mainClip();
  const ClipID b = mainClip();
  const ClipID c = mainClip();

  renderAndExpect(a, CMTimeMake(12, 25), at12);
  renderAndExpect(b, CMTimeMake(13, 25), at13);
  renderAndExpect(a, CMTimeMake(12, 25), at12);  // a's frame is now used after b's
  ASSERT_EQ(2u, fetchLines().size());
  renderAndExpect(c, CMTimeMake(14, 25), at14);
  ASSERT_EQ(3u, fetchLines().size());
  EXPECT_EQ(2u, store().frames());
  EXPECT_EQ(2 * kMainFrameBytes, store().bytes());
  EXPECT_FALSE(instance(b)->frameKey()) << "b's frame, least recently used, went first";
  EXPECT_EQ(nullptr, instance(b)->framePixels());
  EXPECT_EQ(mainKey(12), instance(a)->frameKey());

  renderAndExpect(a, CMTimeMake(12, 25), at12);
  EXPECT_EQ(3u, fetchLines().size()) << "a kept its frame";
  renderAndExpect(b, CMTimeMake(13, 25), at13);
  ASSERT_EQ(4u, fetchLines().size()) << "b fetches its frame again";
  EXPECT_NE(std::string::npos, fetchLines()[3].find(mainKey(13) + " -> ok"));
  EXPECT_FALSE(instance(c)->frameKey()) << "then c's went, used before a's";
  EXPECT_EQ(2u, store().frames());
}

TEST_F(RenderFrameStoreTest, AFrameBeingDrawnOutlivesItsEviction) {
  const ScopedBudget budget(kMainFrameBytes);
  const TestPicture at12 = fetch("Main", 12, 25);
  const TestPicture at13 = fetch("Main", 13, 25);
  const ClipID a = mainClip();
  const ClipID b = mainClip();
  const auto ea = instance(a);
  const RenderStateResult state = host->requestRenderState(a, kTime);
  ASSERT_TRUE(state.ok);
  const uint64_t device = defaultDeviceRegistryID();
  const FxRect image{0, 0, kClipWidth, kClipHeight};
  const auto source = makeSourceTile(makeTestPicture(kClipWidth, kClipHeight, 0), device, kTime);
  const auto surfaceTile =
      makeDestinationTile(image, image, RenderFormat::RGBA32Float, device, kTime);
  const auto held = std::make_shared<HeldTile>(surfaceTile);
  HeldRender heldRender(held, [&] {
    return ea->renderDestinationImage(held, {source}, state.state, kTime, nullptr);
  });
  held->waitUntilHeld();
  std::weak_ptr<const TarvelFrame> drawn = ea->framePixels();
  ASSERT_FALSE(drawn.expired());

  // b's frame takes the whole budget: a's goes out of the store while a's tile draws it.
  renderAndExpect(b, CMTimeMake(13, 25), at13);
  ASSERT_EQ(2u, fetchLines().size());
  EXPECT_EQ(1u, store().frames());
  EXPECT_EQ(kMainFrameBytes, store().bytes());
  EXPECT_FALSE(drawn.expired()) << "the tile drawing it keeps it";

  // Another tile of a's frame meanwhile draws the same frame without a fetch: it is in memory.
  renderAndExpect(a, kTime, at12);
  EXPECT_EQ(2u, fetchLines().size());
  EXPECT_EQ(drawn.lock(), ea->framePixels());
  EXPECT_EQ(1u, store().frames()) << "a's frame went back in, and b's out";
  EXPECT_FALSE(instance(b)->frameKey());

  EXPECT_TRUE(heldRender.finish());
  expectImage(readWholeImageTile(*surfaceTile),
              referenceImage(at12, kClipWidth, kClipHeight, false), kClipWidth);
}

TEST_F(RenderFrameStoreTest, ManyClipsOnManyThreadsShareWithinTheBudget) {
  // Fifteen clips over three times of Main, rendered from five threads at once (as many as the
  // device has command queues), in a budget of two frames: frames are found, fetched, evicted
  // and put back all at once.
  const ScopedBudget budget(2 * kMainFrameBytes);
  constexpr int kClips = 15;
  constexpr int kThreads = 5;
  constexpr int kRounds = 8;
  // What each time must look like, drawn by a clip alone first (and checked against the plain
  // reference), so that the threads can compare exactly.
  std::vector<std::vector<float>> expected;
  {
    const ClipID alone = mainClip();
    for (int64_t t = 12; t < 15; ++t) {
      const RenderedFrame frame =
          host->renderFrame(alone, CMTimeMake(t, 25), {.format = RenderFormat::RGBA32Float});
      ASSERT_TRUE(frame.ok) << frame.failure;
      expected.push_back(frame.floatPixels());
      expectImage(expected.back(),
                  referenceImage(fetch("Main", t, 25), kClipWidth, kClipHeight, false), kClipWidth);
    }
    host->removeClip(alone);
  }
  log.clear();
  std::vector<ClipID> clips;
  for (int i = 0; i < kClips; ++i) clips.push_back(mainClip());

  std::atomic<int> failures{0};
  std::mutex reportMutex;
  std::string report;
  std::atomic<size_t> mostBytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = t; i < kClips; i += kThreads) {
          const int which = (i + round) % 3;
          const RenderedFrame frame = host->renderFrame(
              clips[size_t(i)], CMTimeMake(12 + which, 25), {.format = RenderFormat::RGBA32Float});
          if (!frame.ok || frame.floatPixels() != expected[size_t(which)]) {
            ++failures;
            int shows = -1;
            for (int k = 0; k < 3; ++k) {
              if (frame.floatPixels() == expected[size_t(k)]) shows = k;
            }
            std::lock_guard lock(reportMutex);
            report += "clip " + std::to_string(i) + " time " + std::to_string(which) +
                      (frame.ok ? " showed " + std::to_string(shows) : " failed " + frame.failure) +
                      "\n";
          }
          size_t seen = store().bytes();
          size_t most = mostBytes.load();
          while (seen > most && !mostBytes.compare_exchange_weak(most, seen)) {
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load()) << "every clip shows its own time:\n" << report;
  EXPECT_LE(mostBytes.load(), 2 * kMainFrameBytes);
  EXPECT_LE(store().frames(), 2u);
  EXPECT_LT(fetchLines().size(), size_t(kClips * kRounds)) << "clips shared frames";
}

TEST_F(RenderTest, WithTheFrameSettingOffEachClipKeepsItsOwnFrame) {
  // In a fresh process of this program (the store is made once per process): the clips fetch
  // one each, as every clip did before frames were shared.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(kTarvelFrameBudgetVariable, "off", 1);
        if (TarvelFrameStore::process() != nullptr) std::_Exit(10);
        const ClipID a = addClip(kClipWidth, kClipHeight);
        const ClipID b = addClip(kClipWidth, kClipHeight);
        link(a, "Main");
        link(b, "Main");
        if (!host->renderFrame(a, kTime).ok || !host->renderFrame(b, kTime).ok) std::_Exit(11);
        if (!instance(a)->framePixels() || !instance(b)->framePixels()) std::_Exit(12);
        if (instance(a)->framePixels() == instance(b)->framePixels()) std::_Exit(13);
        std::_Exit(int(fetchLines().size()));
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(FrameBudgetFromEnvironment, TheServiceReadsItsBudgetOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(kTarvelFrameBudgetVariable, "3", 1);
        TarvelFrameStore* store = TarvelFrameStore::process();
        std::_Exit(store != nullptr && store->budget() == 3u * 1024 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv(kTarvelFrameBudgetVariable, "lots", 1);
        TarvelFrameStore* store = TarvelFrameStore::process();
        std::_Exit(store != nullptr && store->budget() == kTarvelDefaultFrameBudget ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
