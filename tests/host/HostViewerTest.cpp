// The viewer: the playhead's frame of every clip rendered again whenever a change that reached
// the clip's parameters changed its render state, not otherwise; at the clip's size in four
// tiles; moved by seeking. And counted renders, which take turns.
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/WaitUntil.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace TarvelHost;
using Tarvel::Testing::waitUntil;

namespace {

enum : uint32_t {
  kLook = 1,  // in the render state
  kNote = 2,  // not in the render state
  kEcho = 3,  // the effect copies it into kLook when it changes
};

// Its render state is the value of kLook and the render time; every tile render succeeds
// without drawing.
class ViewedEffect final : public FxTileableEffect {
 public:
  explicit ViewedEffect(std::shared_ptr<PROAPIAccessing> api) : api_(api) {}

  bool properties(FxProperties*, FxError*) override { return true; }
  bool addParametersWithError(FxError*) override {
    auto create = api()->apiForProtocol<FxParameterCreationAPI_v5>();
    return create->addIntSliderWithName("Look", kLook, 0, 0, 100, 0, 100, 1, 0) &&
           create->addIntSliderWithName("Note", kNote, 0, 0, 100, 0, 100, 1, 0) &&
           create->addIntSliderWithName("Echo", kEcho, 0, 0, 100, 0, 100, 1, 0);
  }
  bool parameterChanged(uint32_t parameterID, CMTime time, FxError*) override {
    if (parameterID != kEcho) return true;
    int32_t echo = 0;
    (void)api()->apiForProtocol<FxParameterRetrievalAPI_v6>()->getIntValue(&echo, kEcho, time);
    (void)api()->apiForProtocol<FxParameterSettingAPI_v5>()->setIntValue(echo, kLook, time);
    return true;
  }
  bool pluginState(FxPluginStateData* state, CMTime renderTime, FxQuality, FxError*) override {
    ++states;
    int32_t look = 0;
    (void)api()->apiForProtocol<FxParameterRetrievalAPI_v6>()->getIntValue(&look, kLook,
                                                                           renderTime);
    *state = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{
        uint8_t(look), uint8_t(renderTime.value), uint8_t(renderTime.timescale)});
    return true;
  }
  bool destinationImageRect(FxRect* rect, const FxImageTiles& sources,
                            const std::shared_ptr<FxImageTile>&, const FxPluginStateData&, CMTime,
                            FxError*) override {
    if (sources.empty()) return false;
    *rect = sources.front()->imagePixelBounds();
    return true;
  }
  bool renderDestinationImage(const std::shared_ptr<FxImageTile>&, const FxImageTiles&,
                              const FxPluginStateData&, CMTime, FxError*) override {
    return true;
  }

  std::shared_ptr<PROAPIAccessing> api() const { return api_.lock(); }
  std::atomic<int> states{0};

 private:
  std::weak_ptr<PROAPIAccessing> api_;
};

struct Shown {
  ClipID clip = 0;
  CMTime time = kCMTimeInvalid;
  std::vector<uint8_t> state;
  int32_t width = 0;
  int32_t height = 0;
  size_t tiles = 0;
  bool ok = false;
};

class HostViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSyslogEnabled(false);
    ViewerOptions options;
    options.onRender = [this](const ViewerRender& render) {
      Shown shown{
          render.clip,
          render.time,
          render.rendered.state.state ? *render.rendered.state.state : std::vector<uint8_t>{},
          render.rendered.width,
          render.rendered.height,
          render.rendered.tiles.size(),
          render.rendered.ok};
      std::lock_guard lock(mutex_);
      shown_.push_back(shown);
    };
    host.startViewer(options);
  }

  ClipID addClip(int32_t width = 96, int32_t height = 54) {
    ClipSettings settings;
    settings.pictureWidth = width;
    settings.pictureHeight = height;
    settings.timing.duration = CMTimeMake(48, 24);
    settings.timing.fpsNumerator = 24;
    return host.addClip(settings);
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Waits for the viewer's render number `count` (1 for the first).
  Shown waitForRender(size_t count) {
    EXPECT_TRUE(waitUntil([&] { return shown().size() >= count; })) << "no render " << count;
    const auto all = shown();
    return all.size() >= count ? all[count - 1] : Shown{};
  }
  // Changes a value as the inspector does, then waits until the viewer has asked the effect
  // for a render state since, so that what it made of the change has happened.
  void editAndLetTheViewerLook(ClipID clip, uint32_t id, int32_t value) {
    const int before = effect->states.load();
    ASSERT_TRUE(host.userSetValue(clip, id, value));
    ASSERT_TRUE(waitUntil([&] { return effect->states.load() > before; }));
    host.waitUntilViewerIdle();
  }

  std::shared_ptr<ViewedEffect> effect;
  HostModel host{[this](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
    effect = std::make_shared<ViewedEffect>(api);
    return effect;
  }};

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

TEST_F(HostViewerTest, ShowsANewClipAtItsSizeInFourTiles) {
  const ClipID clip = addClip(96, 54);
  const Shown first = waitForRender(1);
  EXPECT_EQ(first.clip, clip);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.width, 96);
  EXPECT_EQ(first.height, 54);
  EXPECT_EQ(first.tiles, 4u);
  EXPECT_EQ(CMTimeCompare(first.time, kCMTimeZero), 0);
  EXPECT_EQ(first.state, (std::vector<uint8_t>{0, 0, 1}));
}

TEST_F(HostViewerTest, RendersAgainOnlyWhenAChangeAltersTheRenderState) {
  // The effect's echo is a step of its own, so that one undo takes back only the echo.
  host.setUndoModel(UndoModel::PerWrite);
  const ClipID clip = addClip();
  waitForRender(1);
  host.waitUntilViewerIdle();

  // Each row changes one parameter; only a render state that differs from the one on screen
  // makes a render.
  const struct {
    const char* name;
    uint32_t id;
    int32_t value;
    bool renders;
    uint8_t look;  // kLook as the new render shows it
  } rows[] = {
      {"a parameter the render state does not hold", kNote, 7, false, 0},
      {"an edit of the render state", kLook, 5, true, 5},
      {"the same again, as another edit", kNote, 8, false, 5},
      {"a write by the effect after a change", kEcho, 9, true, 9},
  };
  size_t renders = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    editAndLetTheViewerLook(clip, row.id, row.value);
    if (row.renders) ++renders;
    const auto all = shown();
    ASSERT_EQ(all.size(), renders);
    EXPECT_EQ(all.back().state.front(), row.look);
  }

  // Undo and redo reach the viewer as edits do.
  const int before = effect->states.load();
  ASSERT_TRUE(host.undo());  // the effect's write, a step of its own
  ASSERT_TRUE(waitUntil([&] { return effect->states.load() > before; }));
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().back().state.front(), 5);
  ASSERT_TRUE(host.redo());
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().back().state.front(), 9);
}

TEST_F(HostViewerTest, SeekingMovesThePlayheadAndTheViewersFrame) {
  const ClipID first = addClip();
  const ClipID second = addClip(32, 18);
  host.waitUntilViewerIdle();
  const size_t before = shown().size();
  ASSERT_EQ(before, 2u);

  const CMTime time = CMTimeMake(10, 24);
  host.setCurrentTime(time);
  host.waitUntilViewerIdle();
  const auto all = shown();
  ASSERT_EQ(all.size(), 4u);
  std::set<ClipID> clips;
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(CMTimeCompare(all[i].time, time), 0);
    clips.insert(all[i].clip);
  }
  EXPECT_EQ(clips, (std::set<ClipID>{first, second}));
  // The parameter-action API reports the playhead.
  EXPECT_EQ(
      CMTimeCompare(
          host.apiManager(first)->apiForProtocol<FxCustomParameterActionAPI_v4>()->currentTime(),
          time),
      0);

  // Past the clips' end their effect shows nothing.
  host.setCurrentTime(CMTimeMake(48, 24));
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().size(), 4u);
  host.setCurrentTime(CMTimeMake(47, 24));
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().size(), 6u);
}

TEST_F(HostViewerTest, ChangesInsideAnActionAreShownOnceItEnds) {
  const ClipID clip = addClip();
  waitForRender(1);
  host.waitUntilViewerIdle();
  auto action = host.apiManager(clip)->apiForProtocol<FxCustomParameterActionAPI_v4>();
  auto set = host.apiManager(clip)->apiForProtocol<FxParameterSettingAPI_v5>();
  std::thread effectThread([&] {
    action->startAction(effect.get());
    ASSERT_TRUE(set->setIntValue(3, kLook, kCMTimeZero));
    host.waitUntilIdle();  // the change reached the effect while the action is open
    host.waitUntilViewerIdle();
    EXPECT_EQ(shown().size(), 1u);
    ASSERT_TRUE(set->setIntValue(4, kLook, kCMTimeZero));
    action->endAction(effect.get());
  });
  effectThread.join();
  const Shown next = waitForRender(2);
  EXPECT_EQ(next.state.front(), 4);
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().size(), 2u);  // one render for the whole action
}

TEST_F(HostViewerTest, RemovedClipsAreNoLongerShown) {
  const ClipID clip = addClip();
  host.waitUntilViewerIdle();
  host.removeClip(clip);
  host.setCurrentTime(CMTimeMake(2, 24));
  host.waitUntilViewerIdle();
  EXPECT_EQ(shown().size(), 1u);
}

// Records its renders' turns: a begin while another render is counted is a fault.
class TurnCounter final : public RenderCounter {
 public:
  void renderBegins() override {
    if (inside_.exchange(true)) overlapped_ = true;
    ++begun_;
  }
  RenderTally renderEnded() override {
    inside_ = false;
    RenderTally tally;
    tally.fetches = begun_.load();
    return tally;
  }
  bool overlapped() const { return overlapped_; }
  int begun() const { return begun_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> begun_{0};
};

TEST_F(HostViewerTest, CountedRendersTakeTurnsAndCarryTheirTally) {
  const auto counter = std::make_shared<TurnCounter>();
  host.setRenderCounter(counter);
  const ClipID clip = addClip(64, 36);
  std::vector<std::thread> renderers;
  std::atomic<int> tallied{0};
  for (int t = 0; t < 4; ++t) {
    renderers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        RenderOptions options;
        options.tiles = 4;
        options.threads = 4;
        const RenderedFrame frame = host.renderFrame(clip, CMTimeMake(t, 24), options);
        if (frame.ok && frame.tally && frame.tally->fetches > 0) ++tallied;
      }
    });
  }
  for (int value = 1; value <= 5; ++value) {
    ASSERT_TRUE(host.userSetValue(clip, kLook, value));  // the viewer renders meanwhile
  }
  for (auto& renderer : renderers) renderer.join();
  host.waitUntilViewerIdle();
  EXPECT_FALSE(counter->overlapped());
  EXPECT_EQ(tallied.load(), 20);
  EXPECT_GE(counter->begun(), 21);  // the viewer's renders are counted too

  // Without a counter renders are no longer counted.
  host.setRenderCounter(nullptr);
  EXPECT_FALSE(host.renderFrame(clip, kCMTimeZero).tally);
}

TEST(HostViewerOff, IsOffUnlessStarted) {
  Log::setSyslogEnabled(false);
  std::shared_ptr<ViewedEffect> effect;
  HostModel host([&](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
    effect = std::make_shared<ViewedEffect>(api);
    return effect;
  });
  ClipSettings settings;
  const ClipID clip = host.addClip(settings);
  ASSERT_TRUE(host.userSetValue(clip, kLook, 3));
  host.waitUntilViewerIdle();
  EXPECT_EQ(effect->states.load(), 0);  // nobody asked for a render state
}

}  // namespace
