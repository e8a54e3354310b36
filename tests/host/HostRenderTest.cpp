// The host's frame rendering: tile layouts, tiles rendered on several threads at once into
// surfaces of each pixel format, read back into one image with its top row first.
#include "TilePainterEffect.h"

#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/metal/Metal.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace TarvelHost;

namespace {

// These tests drive HostModel with a painter effect whose pixels spell out their own image
// coordinates, so a tile that is misplaced, flipped or left out shows up as wrong colours. The
// fixture's factory stores the effect it makes in `painter`, which is why tests add a clip before
// they touch it. They then call renderFrame and compare the returned frame with what the effect
// recorded about its tiles. That record grows from render to render, so tests that render more
// than once read it from its end or from a size noted before.
std::string describe(const FxRect& r) {
  std::ostringstream out;
  out << "{" << r.left << ", " << r.bottom << ", " << r.right << ", " << r.top << "}";
  return out.str();
}

// The returned factory keeps the raw pointer `made`, which must therefore outlive it. A later call
// replaces the effect stored by an earlier one. The API object passed in is ignored.
FxEffectFactory painterFactory(std::shared_ptr<TilePainterEffect>* made) {
  return [made](std::shared_ptr<PROAPIAccessing>) -> std::shared_ptr<FxTileableEffect> {
    auto effect = std::make_shared<TilePainterEffect>();
    *made = effect;
    return effect;
  };
}

class HostRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }

  ClipID addClip(int32_t width, int32_t height) {
    ClipSettings settings;
    settings.pictureWidth = width;
    settings.pictureHeight = height;
    return host.addClip(settings);
  }

  // Every pixel of `frame` shows the painter's coordinates of its place in the image.
  static void expectPainted(const RenderedFrame& frame, float tolerance) {
    // Four floats per pixel with red first, whatever the frame's own format, so one comparison
    // serves all formats.
    const std::vector<float> pixels = frame.floatPixels();
    int mismatches = 0;
    // ADD_FAILURE does not end the test, so both loops stop after five mismatches. A flipped 50 by
    // 30 frame could otherwise report well over a thousand.
    for (int32_t row = 0; row < frame.height && mismatches < 5; ++row) {
      for (int32_t column = 0; column < frame.width && mismatches < 5; ++column) {
        const float* p = pixels.data() + (size_t(row) * size_t(frame.width) + size_t(column)) * 4;
        // One pixel is one step of 1/255, so coordinates up to 255 stay within 0 to 1. In a frame
        // 50 wide and 30 high, the last pixel of row 0 is expected to hold 49/255 and 29/255.
        const float x = float(column) / 255.0f;
        const float y = float(frame.height - 1 - row) / 255.0f;  // row 0 is the top
        // Alpha is compared without a tolerance because 1 can be stored exactly in each of the
        // formats tested.
        if (std::abs(p[0] - x) > tolerance || std::abs(p[1] - y) > tolerance ||
            std::abs(p[2] - 0.5f) > tolerance || p[3] != 1.0f) {
          ADD_FAILURE() << "pixel " << column << "," << row << " holds " << p[0] << " " << p[1]
                        << " " << p[2] << " " << p[3] << ", expected " << x << " " << y;
          ++mismatches;
        }
      }
    }
  }

  // Declared before `host`, whose initializer takes its address. Members are destroyed in reverse
  // order, so the pointer also stays valid until the host is gone.
  std::shared_ptr<TilePainterEffect> painter;
  HostModel host{painterFactory(&painter)};
};

TEST(TileRects, CoverTheImageExactlyOnceInReadingOrder) {
  const struct {
    FxRect image;
    uint32_t count;
    TileLayout layout;
    size_t tiles;
  } rows[] = {
      {{0, 0, 37, 23}, 1, TileLayout::Bands, 1},
      {{0, 0, 37, 23}, 4, TileLayout::Bands, 4},
      {{0, 0, 37, 23}, 4, TileLayout::Grid, 4},
      {{0, 0, 37, 23}, 6, TileLayout::Grid, 6},
      {{0, 0, 37, 23}, 5, TileLayout::Grid, 5},
      {{0, 0, 37, 3}, 7, TileLayout::Bands, 3},  // no more bands than rows
      {{0, 0, 2, 40}, 9, TileLayout::Grid, 6},   // 3 x 3 asked, two columns possible
      {{-10, 5, 30, 25}, 4, TileLayout::Grid, 4},
      {{0, 0, 37, 23}, 0, TileLayout::Bands, 1},  // no count means one tile
      {{0, 0, 0, 23}, 4, TileLayout::Bands, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row.image) + " x" + std::to_string(row.count) +
                 (row.layout == TileLayout::Grid ? " grid" : " bands"));
    const std::vector<FxRect> rects = tileRects(row.image, row.count, row.layout);
    ASSERT_EQ(row.tiles, rects.size());
    // An image without area yields no tiles, and front() below must not be called on an empty
    // vector.
    if (rects.empty()) continue;
    const int32_t width = row.image.width();
    // One counter per pixel of the image: 0 at the end means a gap, 2 an overlap.
    std::vector<int> covered(size_t(width) * size_t(row.image.height()), 0);
    for (const FxRect& r : rects) {
      // These checks have to be fatal: a rectangle reaching outside the image would make the loops
      // below write outside `covered`.
      ASSERT_GT(r.width(), 0) << describe(r);
      ASSERT_GT(r.height(), 0) << describe(r);
      ASSERT_GE(r.left, row.image.left);
      ASSERT_LE(r.right, row.image.right);
      ASSERT_GE(r.bottom, row.image.bottom);
      ASSERT_LE(r.top, row.image.top);
      for (int32_t y = r.bottom; y < r.top; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
          // Subtracting the image's corner allows for images that do not start at zero. For {-10,
          // 5, 30, 25}, pixel (-10, 5) has index 0 and pixel (29, 24) has 19 * 40 + 39 = 799, the
          // last of 800.
          ++covered[size_t(y - row.image.bottom) * size_t(width) + size_t(x - row.image.left)];
        }
      }
    }
    for (size_t i = 0; i < covered.size(); ++i) ASSERT_EQ(1, covered[i]) << "pixel " << i;
    // The first tile holds the image's top-left corner.
    EXPECT_EQ(row.image.left, rects.front().left);
    EXPECT_EQ(row.image.top, rects.front().top);
  }
  // A grid of four is two by two.
  const auto grid = tileRects({0, 0, 40, 20}, 4, TileLayout::Grid);
  // y grows upwards, so the upper tiles are those from 10 to 20. The exact order is pinned here,
  // since the table above checks just the position of the first tile.
  EXPECT_EQ((FxRect{0, 10, 20, 20}), grid[0]);
  EXPECT_EQ((FxRect{20, 10, 40, 20}), grid[1]);
  EXPECT_EQ((FxRect{0, 0, 20, 10}), grid[2]);
  EXPECT_EQ((FxRect{20, 0, 40, 10}), grid[3]);
}

TEST_F(HostRenderTest, TilesComeBackTopRowFirstInEveryFormat) {
  const ClipID clip = addClip(50, 30);
  // The tolerances follow from the storage: floats come back exactly, halves are rounded, and
  // eight bits round by up to half a step. The painter's 0.5 becomes 127.5 and is stored as 128,
  // an error of 0.5/255, just under the 0.6/255 allowed.
  const struct {
    RenderFormat format;
    float tolerance;
  } formats[] = {{RenderFormat::RGBA32Float, 0.0f},
                 {RenderFormat::RGBA16Float, 1.0f / 2048},
                 {RenderFormat::BGRA8Unorm, 0.6f / 255}};
  for (const auto& f : formats) {
    for (const TileLayout layout : {TileLayout::Bands, TileLayout::Grid}) {
      SCOPED_TRACE(std::string(renderFormatName(f.format)) +
                   (layout == TileLayout::Grid ? " grid" : " bands"));
      const RenderedFrame frame =
          host.renderFrame(clip, CMTimeMake(3, 25),
                           {.tiles = 6, .layout = layout, .threads = 3, .format = f.format});
      ASSERT_TRUE(frame.ok) << frame.failure;
      EXPECT_EQ(50, frame.width);
      EXPECT_EQ(30, frame.height);
      EXPECT_EQ((FxRect{0, 0, 50, 30}), frame.imageBounds);
      EXPECT_EQ(f.format, frame.format);
      // The rows are packed without padding: 1500 pixels make 6000 bytes in BGRA8.
      ASSERT_EQ(50u * 30u * bytesPerPixel(f.format), frame.bytes.size());
      ASSERT_EQ(6u, frame.tiles.size());
      for (const TileRender& tile : frame.tiles) {
        EXPECT_TRUE(tile.ok);
        EXPECT_FALSE(tile.error);
        EXPECT_FALSE(tile.sourceTile) << "the painter does not answer sourceTileRect";
      }
      expectPainted(frame, f.tolerance);
    }
  }
}

// Reads the raw bytes, because floatPixels() puts red first for this format too and would hide the
// stored order.
TEST_F(HostRenderTest, BGRA8IsStoredBlueFirst) {
  const ClipID clip = addClip(4, 2);
  const RenderedFrame frame =
      host.renderFrame(clip, kCMTimeZero, {.format = RenderFormat::BGRA8Unorm});
  ASSERT_TRUE(frame.ok);
  // Pixel (3, top row): x = 3, y = 1: B = 0.5 -> 128, G = 1, R = 3, A = 255.
  const uint8_t* p = frame.bytes.data() + 3 * 4;
  EXPECT_EQ(128, p[0]);
  EXPECT_EQ(1, p[1]);
  EXPECT_EQ(3, p[2]);
  EXPECT_EQ(255, p[3]);
}

TEST_F(HostRenderTest, TilesRunAtOnceOnTheirOwnThreads) {
  const ClipID clip = addClip(40, 40);
  // Matches both the tile and the thread count of the render below; with fewer threads four tiles
  // could not be in the effect at once.
  painter->together = 4;
  const RenderedFrame frame =
      host.renderFrame(clip, kCMTimeZero, {.tiles = 4, .layout = TileLayout::Grid, .threads = 4});
  ASSERT_TRUE(frame.ok);
  std::set<std::thread::id> threads;
  for (const PaintedTile& tile : painter->painted()) {
    EXPECT_TRUE(tile.reachedTogether);
    threads.insert(tile.thread);
  }
  // Four ids for four tiles: no thread took two of them.
  EXPECT_EQ(4u, threads.size());
}

TEST_F(HostRenderTest, OneThreadRendersEveryTileInTurn) {
  const ClipID clip = addClip(40, 40);
  const RenderedFrame frame = host.renderFrame(clip, kCMTimeZero, {.tiles = 5, .threads = 1});
  ASSERT_TRUE(frame.ok);
  std::set<std::thread::id> threads;
  for (const PaintedTile& tile : painter->painted()) threads.insert(tile.thread);
  // With one thread the tiles are rendered on the calling thread itself, not on a single worker.
  EXPECT_EQ((std::set<std::thread::id>{std::this_thread::get_id()}), threads);
}

TEST_F(HostRenderTest, TilesCarryTheirSurfacesDeviceAndBounds) {
  const std::shared_ptr<MTLDevice> second = MTLAddDevice("Second test GPU");
  const ClipID clip = addClip(30, 20);
  painter->imageRect = FxRect{10, 20, 40, 40};  // the effect may move its image
  RenderedFrame frame = host.renderFrame(clip, kCMTimeZero, {.tiles = 2});
  ASSERT_TRUE(frame.ok);
  EXPECT_EQ(painter->imageRect, frame.imageBounds);
  // The image starts at (10, 20), yet its first column is expected to hold 0: the painted
  // coordinates count from the image's own corner.
  expectPainted(frame, 1.0f / 2048);
  for (const PaintedTile& tile : painter->painted()) {
    EXPECT_EQ(painter->imageRect, tile.image);
    EXPECT_TRUE(tile.sourceHadSurface);
    // The source keeps the clip's bounds although the effect moved its destination.
    EXPECT_EQ((FxRect{0, 0, 30, 20}), tile.sourceBounds);
    EXPECT_EQ(defaultDeviceRegistryID(), tile.sourceDevice);
    EXPECT_EQ(defaultDeviceRegistryID(), tile.destinationDevice);
    EXPECT_EQ(kFxImageOrigin_BottomLeft, tile.destinationOrigin);
    EXPECT_FALSE(tile.textureForOtherDevice);
  }

  // Tiles on the second GPU.
  const ClipID other = addClip(8, 8);
  frame = host.renderFrame(other, kCMTimeZero, {.deviceRegistryID = second->registryID()});
  ASSERT_TRUE(frame.ok);
  const PaintedTile last = painter->painted().back();
  EXPECT_EQ(second->registryID(), last.sourceDevice);
  EXPECT_EQ(second->registryID(), last.destinationDevice);
}

TEST_F(HostRenderTest, SourceWithoutSurfaceWhenAsked) {
  const ClipID clip = addClip(8, 8);
  ASSERT_TRUE(host.renderFrame(clip, kCMTimeZero, {.sourceSurface = false}).ok);
  EXPECT_FALSE(painter->painted().back().sourceHadSurface);
}

TEST_F(HostRenderTest, TheClipsPictureSourceGivesTheFrameAtTheInputTime) {
  std::vector<int64_t> frames;
  ClipSettings settings;
  settings.timing.timelineStart = CMTimeMake(10, 25);
  // The callback refers to the local `frames`, while the host that keeps it lives longer than the
  // test body. Nothing may render after the test returns.
  settings.pictures = [&frames](const ClipFrameRequest& request) {
    frames.push_back(request.frameIndex);
    return std::make_shared<HostImageTile>(
        std::make_shared<const HostPicture>(makeTestPicture(8, 4, request.frameIndex)),
        request.inputTime);
  };
  const ClipID clip = host.addClip(settings);
  const RenderedFrame frame = host.renderFrame(clip, CMTimeMake(50, 25));
  ASSERT_TRUE(frame.ok);
  // Time 50/25 on a clip that starts at 10/25 is its frame 40. The single entry also shows that
  // the source is asked once per render.
  EXPECT_EQ((std::vector<int64_t>{40}), frames);
  // The size comes from the picture returned, as the settings name none.
  EXPECT_EQ(8, frame.width);
  EXPECT_EQ(4, frame.height);
}

// The surfaces of each size and format come back frame after frame, as from an editor's pools:
// an effect in a service process then finds them mapped already.
TEST_F(HostRenderTest, RendersDrawIntoPooledSurfacesOfTheirSizeAndFormat) {
  const ClipID clip = addClip(40, 24);
  // Renders once and returns the distinct surface files its tiles used, destinations first. The
  // sets drop repeats, so their sizes count surfaces, not tiles.
  const auto surfacesOf = [&](const RenderOptions& options) {
    const size_t before = painter->painted().size();
    const RenderedFrame frame = host.renderFrame(clip, kCMTimeZero, options);
    EXPECT_TRUE(frame.ok);
    std::set<uint64_t> destinations, sources;
    const std::vector<PaintedTile> painted = painter->painted();
    for (size_t i = before; i < painted.size(); ++i) {
      destinations.insert(painted[i].destinationFile);
      sources.insert(painted[i].sourceFile);
    }
    return std::pair{destinations, sources};
  };
  const RenderOptions halves{.tiles = 4, .threads = 1, .format = RenderFormat::RGBA16Float};
  const RenderOptions floats{.tiles = 4, .threads = 1, .format = RenderFormat::RGBA32Float};
  const auto first = surfacesOf(halves);
  EXPECT_EQ(first.first.size(), 4u) << "each tile is held until the image is read back";
  // All four tiles read the same source surface.
  EXPECT_EQ(first.second.size(), 1u);
  EXPECT_EQ(surfacesOf(halves), first);
  const auto floatSurfaces = surfacesOf(floats);
  EXPECT_EQ(floatSurfaces.first.count(*first.first.begin()), 0u) << "another format, another pool";
  EXPECT_EQ(floatSurfaces.second, first.second) << "the source's format and size did not change";
  // The render in the other format did not cost the first pool its surfaces.
  EXPECT_EQ(surfacesOf(halves), first);

  // Two renders at once take surfaces of their own from the pool; both sets come back.
  std::set<uint64_t> seen;
  {
    // Two renders of four tiles each have to meet, so both need four threads; with one thread
    // each, no more than two tiles could be in the effect together.
    painter->together = 8;
    RenderOptions atOnce = halves;
    atOnce.threads = 4;
    std::thread other([&] { EXPECT_TRUE(host.renderFrame(clip, kCMTimeZero, atOnce).ok); });
    EXPECT_TRUE(host.renderFrame(clip, kCMTimeZero, atOnce).ok);
    other.join();
    // Reset so that a later render of fewer tiles is not made to wait for eight.
    painter->together = 0;
  }
  const std::vector<PaintedTile> painted = painter->painted();
  // The last eight records belong to the two simultaneous renders, in whatever order their tiles
  // finished.
  for (size_t i = painted.size() - 8; i < painted.size(); ++i) {
    EXPECT_TRUE(painted[i].reachedTogether);
    seen.insert(painted[i].destinationFile);
  }
  EXPECT_EQ(seen.size(), 8u);
  // The four surfaces of the first render are among the eight, so the pool added four and reused
  // the rest.
  for (uint64_t file : first.first) EXPECT_EQ(seen.count(file), 1u);
}

TEST_F(HostRenderTest, ATileThatFailedIsZeroInTheImage) {
  // The surface the failing tile gets was painted in full by the frame before: nothing of it
  // may show.
  const ClipID clip = addClip(16, 8);
  const RenderOptions options{.tiles = 2, .threads = 1, .format = RenderFormat::RGBA32Float};
  ASSERT_TRUE(host.renderFrame(clip, kCMTimeZero, options).ok);
  painter->failTileAtBottom = 0;  // the lower band: image rows 4 to 7 from the top
  const RenderedFrame frame = host.renderFrame(clip, kCMTimeZero, options);
  EXPECT_FALSE(frame.ok);
  ASSERT_EQ(frame.tiles.size(), 2u);
  EXPECT_TRUE(frame.tiles[0].ok);
  EXPECT_FALSE(frame.tiles[1].ok);
  const std::vector<float> pixels = frame.floatPixels();
  for (int32_t row = 0; row < 8; ++row) {
    const float* p = pixels.data() + size_t(row) * 16 * 4;
    // Alpha tells a cleared row from a painted one even in row 7, where the painted green would be
    // 0 as well.
    EXPECT_EQ(p[3], row < 4 ? 1.0f : 0.0f) << "row " << row;
    // Green in the last column: 7/255 in row 0 down to 4/255 in row 3, then zero. Together with
    // the check above, both ends of the row are covered.
    EXPECT_EQ(p[15 * 4 + 1], row < 4 ? float(7 - row) / 255.0f : 0.0f) << "row " << row;
  }
}

TEST_F(HostRenderTest, FailuresBeforeTheTilesAreNamed) {
  // A factory that makes no effect does not stop a clip from being added; the failure appears when
  // a frame is rendered.
  HostModel empty([](std::shared_ptr<PROAPIAccessing>) { return nullptr; });
  const ClipID noEffect = empty.addClip();
  const RenderedFrame frame = empty.renderFrame(noEffect, kCMTimeZero);
  EXPECT_FALSE(frame.ok);
  EXPECT_EQ("no effect", frame.failure);

  const ClipID clip = addClip(8, 8);
  // A width of zero with a normal height is enough to make the image empty.
  painter->imageRect = FxRect{0, 0, 0, 8};
  const RenderedFrame emptyImage = host.renderFrame(clip, kCMTimeZero);
  EXPECT_FALSE(emptyImage.ok);
  EXPECT_EQ("empty destination image", emptyImage.failure);
  // The render stopped before the effect was handed a tile.
  EXPECT_TRUE(painter->painted().empty());
}

}  // namespace
