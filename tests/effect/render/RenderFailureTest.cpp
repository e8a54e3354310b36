// The render's failures: bad input (code 5), no picture at all (code 23), no free command queue
// (NO without an error object), and the device cache items the render makes.
#include "RenderFixture.h"

#include <tarvel/effect/MetalDeviceCache.h>
#include <tarvel/host/HostSurfaceTile.h>

#include <limits>

using namespace TarvelHost;

namespace {

// Calls the effect's render directly with tiles made by hand, which lets a test pass input that a
// render through the host model would not easily produce.
class RenderFailureTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    device = defaultDeviceRegistryID();
  }

  // Takes the state from the host as a render would. Tests that link their clip do so before
  // calling this. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  FxPluginStateData stateOf(ClipID clip) {
    const RenderStateResult result = host->requestRenderState(clip, kTime);
    EXPECT_TRUE(result.ok);
    return result.state;
  }
  std::shared_ptr<FxImageTile> source(int32_t width, int32_t height) {
    return makeSourceTile(makeTestPicture(width, height, 0), device, kTime);
  }

  uint64_t device = 0;
};

// The clip is linked, so a render that checked its input too late would show up as a fetch line or
// a frame key.
TEST_F(RenderFailureTest, BadInputIsCodeFiveAndChangesNothing) {
  const ClipID clip = addClip(8, 8);
  link(clip, "Grid");
  const auto effect = instance(clip);
  const FxPluginStateData state = stateOf(clip);
  const FxRect bounds{0, 0, 8, 8};
  const auto goodSource = source(8, 8);
  const auto goodDestination =
      makeDestinationTile(bounds, bounds, RenderFormat::RGBA16Float, device, kTime);
  // Built straight from a picture, where goodSource comes from makeSourceTile; this one has no
  // surface to draw from.
  const auto bareSource =
      std::make_shared<HostImageTile>(std::make_shared<const HostPicture>(makeTestPicture(8, 8, 0)),
                                      kTime, kFxImageOrigin_TopLeft, device);
  const auto bareDestination = std::make_shared<HostSurfaceTile>(bounds, bounds, nullptr, device,
                                                                 kTime, kFxImageOrigin_BottomLeft);

  const struct {
    const char* name;
    std::shared_ptr<FxImageTile> destination;
    FxImageTiles sources;
    FxPluginStateData state;
  } rows[] = {
      {"no render state", goodDestination, {goodSource}, nullptr},
      {"no source image", goodDestination, {}, state},
      {"a null source image", goodDestination, {nullptr}, state},
      {"a source without a surface", goodDestination, {bareSource}, state},
      {"a destination without a surface", bareDestination, {goodSource}, state},
      {"no destination", nullptr, {goodSource}, state},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh object for each row, so that a code left by the row before cannot satisfy the
    // checks.
    FxError error;
    EXPECT_FALSE(
        effect->renderDestinationImage(row.destination, row.sources, row.state, kTime, &error));
    EXPECT_EQ(FxPlugErrorDomain, error.domain);
    EXPECT_EQ(5, error.code);
    EXPECT_EQ("Invalid plugin state received from host", error.message);
    // The same input without an error object: the render must still answer false and must not
    // write through the null pointer.
    EXPECT_FALSE(
        effect->renderDestinationImage(row.destination, row.sources, row.state, kTime, nullptr));
  }
  EXPECT_TRUE(fetchLines().empty());
  EXPECT_FALSE(effect->frameKey());
  EXPECT_EQ(12u, renderLines().size()) << "every call logs its render line first";
  EXPECT_NE(std::string::npos, renderLines()[2].find(" tiles=0 srcMedia=-1/0 dstMedia=12/25"))
      << renderLines()[2];
  EXPECT_NE(std::string::npos, renderLines()[10].find(" tiles=1 srcMedia=12/25 dstMedia=-1/0"))
      << renderLines()[10];
}

// Covers both reasons for a card: a clip with no comp, and a comp whose fetch fails. When the card
// cannot be made either, its reason becomes the error's message.
TEST_F(RenderFailureTest, NoPictureAtAllIsCodeTwentyThree) {
  // An image without width: no card can be made for it.
  const FxRect image{0, 0, 0, 8};
  const FxRect tile{0, 0, 4, 8};
  // Only the image is empty; the tile is 4 x 8. That keeps the call clear of the bad input
  // failures, which would give code 5 instead of 23.
  const auto destination =
      makeDestinationTile(image, tile, RenderFormat::RGBA16Float, device, kTime);
  ASSERT_TRUE(destination);

  const ClipID unlinked = addClip(8, 8);
  FxError error;
  EXPECT_FALSE(instance(unlinked)->renderDestinationImage(destination, {source(8, 8)},
                                                          stateOf(unlinked), kTime, &error));
  EXPECT_EQ(FxPlugErrorDomain, error.domain);
  EXPECT_EQ(23, error.code);
  EXPECT_EQ("no comp chosen", error.message);

  socketEnv.emplace("TARVEL_SOCKET", socketDir->file("nobody.sock").c_str());
  // Asked for after the socket path has changed, so it fails the way the render's own fetch will.
  // This direct call adds no fetch line, which is why one line is expected below.
  const std::string reason = fetchError("Grid");
  const ClipID linked = addClip(8, 8);
  link(linked, "Grid");
  const auto effect = instance(linked);
  // Cleared so that the 23 checked next can only come from the second render.
  error = FxError{};
  EXPECT_FALSE(
      effect->renderDestinationImage(destination, {source(8, 8)}, stateOf(linked), kTime, &error));
  EXPECT_EQ(23, error.code);
  EXPECT_EQ("comp \"Grid\": " + reason, error.message);
  EXPECT_FALSE(effect->frameKey());
  EXPECT_FALSE(effect->retryPending());
  EXPECT_EQ(1u, fetchLines().size());
  // The card line is written before the failure.
  EXPECT_EQ("TARVELFCP render slate inst=" + address(effect.get()) + ": comp \"Grid\": " + reason,
            slateLines().back());
}

TEST_F(RenderFailureTest, HostileImageRectanglesGiveACappedCardOrNone) {
  // How it went wrong: the card's sides were right - left and top - bottom in 32 bits, which
  // overflow for such rectangles (undefined; the sanitizer build stops there), and a negative
  // extent could wrap round to a small positive card.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Rectangles are left, bottom, right, top. In the widest row right - left is 4294967295, which
  // 32 bits would wrap to -1 and so lose the card. With left at the maximum and right at the
  // minimum the true width is -4294967295, which would wrap to 1 and give a card where none is
  // due.
  const struct {
    const char* name;
    FxRect image;
    bool card;  // a card is drawn (capped at 8192 a side); else no picture, code 23
  } rows[] = {
      {"widest", {kMin, 0, kMax, 8}, true},
      {"tallest", {0, kMin, 8, kMax}, true},
      {"left at the minimum", {kMin, 0, 8, 8}, true},
      {"right at the maximum", {-8, 0, kMax, 8}, true},
      {"width below the minimum", {kMax, 0, kMin, 8}, false},
      {"height below the minimum", {0, kMax, 8, kMin}, false},
      {"left of right by one", {kMin + 1, 0, kMin, 8}, false},
  };
  // The clip stays unlinked, so each row asks for the same card without a fetch and only the image
  // rectangle varies.
  const ClipID clip = addClip(8, 8);
  const auto effect = instance(clip);
  const FxPluginStateData state = stateOf(clip);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The tile stays small whatever the image claims, so the destination's surface never has to be
    // the size of the image.
    const FxRect tile{0, 0, 4, 8};
    const auto destination =
        makeDestinationTile(row.image, tile, RenderFormat::RGBA16Float, device, kTime);
    ASSERT_TRUE(destination);
    FxError error;
    EXPECT_EQ(row.card,
              effect->renderDestinationImage(destination, {source(8, 8)}, state, kTime, &error));
    if (row.card) {
      // A render that succeeds leaves the error object as it was.
      EXPECT_TRUE(error.domain.empty()) << error.message;
    } else {
      EXPECT_EQ(23, error.code);
      EXPECT_EQ("no comp chosen", error.message);
    }
  }
  EXPECT_TRUE(fetchLines().empty());
}

TEST_F(RenderFailureTest, NoFreeCommandQueueFailsWithoutAnErrorObject) {
  const ClipID clip = addClip(37, 23);
  link(clip, "Grid");
  // One cache serves the whole process, so queues borrowed here are missing for later tests too
  // until they are returned.
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
  std::vector<std::shared_ptr<MTLCommandQueue>> borrowed;
  for (size_t i = 0; i < kMaxCommandQueues; ++i) {
    // The device and pixel format must match those of the render below; otherwise it could find a
    // free queue in another cache item.
    borrowed.push_back(cache.commandQueueWithRegistryID(device, MTLPixelFormatRGBA16Float));
    ASSERT_TRUE(borrowed.back());
  }
  RenderedFrame frame = host->renderFrame(clip, kTime, {.format = RenderFormat::RGBA16Float});
  EXPECT_FALSE(frame.ok);
  ASSERT_EQ(1u, frame.tiles.size());
  EXPECT_FALSE(frame.tiles[0].ok);
  // gtest evaluates the streamed message only when the check fails, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(frame.tiles[0].error) << frame.tiles[0].error->message;
  // The fetch came before the draw, and its frame stays cached.
  EXPECT_EQ(1u, fetchLines().size());
  EXPECT_TRUE(instance(clip)->frameKey());

  // With the queues back the same clip renders, and the fetch count stays at 1 because the cached
  // frame is drawn.
  for (const auto& queue : borrowed) cache.returnCommandQueueToCache(queue);
  frame = host->renderFrame(clip, kTime, {.format = RenderFormat::RGBA16Float});
  EXPECT_TRUE(frame.ok);
  EXPECT_EQ(1u, fetchLines().size());

  // A GPU no one has: no queue either.
  frame = host->renderFrame(clip, kTime, {.deviceRegistryID = 0xDEAD0000u});
  EXPECT_FALSE(frame.ok);
  EXPECT_FALSE(frame.tiles[0].error);
}

TEST_F(RenderFailureTest, EveryQueueGoesBackAfterEachRender) {
  // More renders than queues, failing and succeeding, some at once: none keeps its queue.
  const ClipID clip = addClip(37, 23);
  link(clip, "Grid");
  const FxRect bounds{0, 0, 37, 23};
  const auto emptyTile =
      makeDestinationTile(bounds, bounds, RenderFormat::RGBA16Float, device, kTime);
  // Shares a real surface but has empty tile bounds, so this render fails for a reason other than
  // a missing surface.
  const auto bad = std::make_shared<HostSurfaceTile>(
      bounds, FxRect{0, 0, 0, 0}, emptyTile->ioSurface(), device, kTime, kFxImageOrigin_BottomLeft);
  const FxPluginStateData state = stateOf(clip);
  // Twice as many rounds as there are queues: if each failing render kept one, the cache would be
  // empty halfway and the good render beside it would fail.
  for (int i = 0; i < 2 * int(kMaxCommandQueues); ++i) {
    EXPECT_FALSE(
        instance(clip)->renderDestinationImage(bad, {source(37, 23)}, state, kTime, nullptr));
    // As many at once as there are queues (one more may find none: that render fails).
    EXPECT_TRUE(host->renderFrame(clip, kTime, {.tiles = 5, .threads = 5}).ok);
  }
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
  std::vector<std::shared_ptr<MTLCommandQueue>> borrowed;
  // Taking all of them at the end also shows a single kept queue, which the rounds above might not
  // notice.
  for (size_t i = 0; i < kMaxCommandQueues; ++i) {
    borrowed.push_back(cache.commandQueueWithRegistryID(device, MTLPixelFormatRGBA16Float));
    EXPECT_TRUE(borrowed.back()) << "queue " << i << " was kept by a render";
  }
  for (const auto& queue : borrowed) cache.returnCommandQueueToCache(queue);
}

TEST_F(RenderFailureTest, AFloatSurfaceMakesTheFloatItemOnce) {
  // Counts items by device and format together, since other formats and devices have items of
  // their own in the same cache.
  const auto floatItems = [&] {
    size_t count = 0;
    for (const auto& item : MetalDeviceCache::deviceCache().deviceCaches()) {
      if (item->gpuDevice()->registryID() == device &&
          item->pixelFormat() == MTLPixelFormatRGBA32Float) {
        ++count;
      }
    }
    return count;
  };
  const ClipID clip = addClip(37, 23);
  link(clip, "Grid");
  ASSERT_TRUE(host->renderFrame(clip, kTime, {.format = RenderFormat::RGBA32Float}).ok);
  EXPECT_EQ(1u, floatItems());
  // The total is noted once the float item exists, so the three-thread render that follows must
  // reuse it: one more item of whatever format would change the total.
  const size_t items = MetalDeviceCache::deviceCache().deviceCaches().size();
  ASSERT_TRUE(host->renderFrame(clip, kTime,
                                {.tiles = 3, .threads = 3, .format = RenderFormat::RGBA32Float})
                  .ok);
  EXPECT_EQ(1u, floatItems());
  EXPECT_EQ(items, MetalDeviceCache::deviceCache().deviceCaches().size());
}

}  // namespace
