// Frames of After Effects comps through the effect's tile render, rendered by the host stand-in
// on several threads, against a plain reference of the whole picture.
#include "RenderFixture.h"

#include <TarvelFCPPlugInTestAccess.h>
#include <tarvel/metal/MTLPixelConversion.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

using namespace TarvelHost;

namespace {

// Tiles on up to four threads at once: a device has five command queues per format, and a
// render that finds none fails.
RenderOptions floatTiles(uint32_t tiles, TileLayout layout) {
  return {.tiles = tiles,
          .layout = layout,
          .threads = std::min(tiles, 4u),
          .format = RenderFormat::RGBA32Float};
}

TEST_F(RenderTest, TilesOfOneFrameShareOneFetchAndShowTheWholePictureWithoutSeams) {
  const TestPicture grid = fetch("Grid", 12, 25);
  ASSERT_EQ(37, grid.width);
  ASSERT_EQ(23, grid.height);
  {
    std::set<std::vector<float>> distinct;
    for (size_t i = 0; i < grid.rgba.size(); i += 4) {
      distinct.insert(
          std::vector<float>(grid.rgba.begin() + long(i), grid.rgba.begin() + long(i) + 4));
    }
    ASSERT_EQ(size_t(37 * 23), distinct.size()) << "the fixture's pixels must all differ";
  }

  const struct {
    int32_t width, height;
    uint32_t tiles;
    TileLayout layout;
  } rows[] = {
      {37, 23, 4, TileLayout::Grid},  // one picture pixel per image pixel
      {37, 23, 4, TileLayout::Bands}, {64, 36, 4, TileLayout::Grid},  // scaled up by uneven factors
      {20, 11, 4, TileLayout::Bands},                                 // scaled down
      {37, 23, 6, TileLayout::Grid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " in " +
                 std::to_string(row.tiles) + (row.layout == TileLayout::Grid ? " grid" : " bands"));
    log.clear();
    const ClipID clip = addClip(row.width, row.height);
    link(clip, "Grid");
    const RenderedFrame frame = host->renderFrame(clip, kTime, floatTiles(row.tiles, row.layout));
    ASSERT_TRUE(frame.ok) << frame.failure;
    ASSERT_EQ(row.tiles, frame.tiles.size());
    for (const TileRender& tile : frame.tiles) {
      EXPECT_TRUE(tile.ok);
      EXPECT_EQ(tile.bounds, tile.sourceTile) << "the source tile needed is the destination tile";
    }

    const auto fetches = fetchLines();
    ASSERT_EQ(1u, fetches.size()) << "the first tile fetches, the others copy";
    EXPECT_NE(std::string::npos, fetches[0].find(" -> ok 37x23 status=0 ")) << fetches[0];
    EXPECT_EQ(row.tiles, renderLines().size());

    expectImage(frame.floatPixels(), referenceImage(grid, row.width, row.height, false), row.width);

    const auto effect = instance(clip);
    EXPECT_EQ("Grid|" + projectPath + "|12/25|0|r0", effect->frameKey());
    EXPECT_EQ(37, effect->frameW());
    EXPECT_EQ(23, effect->frameH());
    EXPECT_EQ(0u, effect->retryCount());
    EXPECT_EQ("Grid", effect->watchComp());
    EXPECT_EQ(projectPath, effect->watchProject());
    EXPECT_TRUE(effect->bumperStarted());
    // Its frame goes with it, so that the next row's clip fetches its own and does not find this
    // one's under the same key.
    host->removeClip(clip);
  }
}

TEST_F(RenderTest, ANewGenerationOrRevisionFetchesAgainAtTheSameTime) {
  const ClipID clip = addClip(37, 23);
  link(clip, "Grid");
  const auto effect = instance(clip);
  ASSERT_TRUE(host->renderFrame(clip, kTime, floatTiles(2, TileLayout::Bands)).ok);
  ASSERT_TRUE(host->renderFrame(clip, kTime, floatTiles(2, TileLayout::Bands)).ok);
  EXPECT_EQ(1u, fetchLines().size()) << "an unchanged frame comes from the cache";

  ASSERT_TRUE(host->userSetValue(clip, 2, int32_t{5}));
  const RenderedFrame frame = host->renderFrame(clip, kTime, floatTiles(4, TileLayout::Grid));
  ASSERT_TRUE(frame.ok);
  auto fetches = fetchLines();
  ASSERT_EQ(2u, fetches.size());
  const std::string key = "Grid|" + projectPath + "|12/25|5|r0";
  EXPECT_EQ("TARVELFCP fetch " + key + " -> ok", fetches[1].substr(0, key.size() + 22));
  EXPECT_EQ(key, effect->frameKey());
  expectImage(frame.floatPixels(), referenceImage(fetch("Grid", 12, 25), 37, 23, false), 37);

  // A revision seen by the watch ends the key too.
  TarvelFCPPlugInTestAccess::setSeenRevision(*effect, 3);
  ASSERT_TRUE(host->renderFrame(clip, kTime, floatTiles(4, TileLayout::Grid)).ok);
  fetches = fetchLines();
  ASSERT_EQ(3u, fetches.size());
  EXPECT_NE(std::string::npos, fetches[2].find("|12/25|5|r3 -> ok")) << fetches[2];
}

TEST_F(RenderTest, AOnePixelPictureFillsTheWholeImage) {
  const TestPicture dot = fetch("Dot", 12, 25);
  ASSERT_EQ(1, dot.width);
  ASSERT_EQ(1, dot.height);
  const ClipID clip = addClip(16, 9);
  link(clip, "Dot");
  const RenderedFrame frame = host->renderFrame(clip, kTime, floatTiles(3, TileLayout::Bands));
  ASSERT_TRUE(frame.ok);
  const std::vector<float> pixels = frame.floatPixels();
  for (size_t i = 4; i < pixels.size(); i += 4) {
    ASSERT_EQ(0, std::memcmp(pixels.data(), pixels.data() + i, 16)) << "pixel " << i / 4;
  }
  expectImage(std::vector<float>(pixels.begin(), pixels.begin() + 4),
              referenceImage(dot, 1, 1, false), 1);
}

// A frame put into the cache under the key the render builds: the key's format, and pixel
// values no image file can carry.
class SeededFrameTest : public RenderTest {
 protected:
  void seed(TarvelFCPPlugIn& effect, const std::string& key, const std::vector<float>& pixels,
            int32_t width) {
    TarvelPixels block(static_cast<float*>(std::malloc(pixels.size() * sizeof(float))));
    ASSERT_NE(nullptr, block);
    std::memcpy(block.get(), pixels.data(), pixels.size() * sizeof(float));
    TarvelFCPPlugInTestAccess::cacheFrame(
        effect, key,
        std::make_shared<const TarvelFrame>(std::move(block), width,
                                            int32_t(pixels.size() / 4 / size_t(width))));
  }
};

TEST_F(SeededFrameTest, ConvertsEachPixelAndKeysFramesByCompProjectTimeGenerationAndRevision) {
  // Comp Main, project /p/a.aep, comp time 20/30 (render time 30/30, the effect starting at
  // 10/30), generation 7, revision 12.
  ClipTiming timing;
  timing.effectStart = CMTimeMake(10, 30);
  const std::vector<float> pixels = {
      0.5f,  0.5f,  0.5f,  1.0f,   // mid grey, opaque
      0.2f,  0.1f,  0.05f, 0.0f,   // alpha 0 carries no colour
      0.3f,  0.2f,  0.1f,  -0.5f,  // nor does negative alpha
      0.3f,  0.15f, 0.6f,  0.75f,  // translucent colour
      -0.1f, 0.0f,  0.25f, 0.5f,   // a negative channel keeps its sign
  };
  const ClipID clip = addClip(5, 1, timing);
  link(clip, "Main", "/p/a.aep");
  ASSERT_TRUE(host->userSetValue(clip, 2, int32_t{7}));
  const auto effect = instance(clip);
  TarvelFCPPlugInTestAccess::setSeenRevision(*effect, 12);
  seed(*effect, "Main|/p/a.aep|20/30|7|r12", pixels, 5);

  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "Rec. 2020" : "Rec. 709");
    host->setColorPrimaries(wide ? kFxColorPrimaries_Rec2020 : kFxColorPrimaries_Rec709);
    const RenderedFrame frame = host->renderFrame(
        clip, CMTimeMake(30, 30), {.tiles = 1, .format = RenderFormat::RGBA32Float});
    ASSERT_TRUE(frame.ok);
    EXPECT_TRUE(fetchLines().empty()) << "the seeded key is the render's key";
    const std::vector<float> out = frame.floatPixels();
    ASSERT_EQ(20u, out.size());

    const float grey = float(std::pow(0.5, 1.961));
    EXPECT_NEAR(0.2569f, out[0], 1e-4f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey, out[c], wide ? 3e-7f : 1e-7f) << c;
    EXPECT_EQ(1.0f, out[3]);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}),
              std::vector<float>(out.begin() + 4, out.begin() + 8));
    EXPECT_EQ((std::vector<float>{0, 0, 0, -0.5f}),
              std::vector<float>(out.begin() + 8, out.begin() + 12));
    expectImage(out, referenceImage({5, 1, pixels}, 5, 1, wide), 5);
    EXPECT_LT(out[16], 0.0f);
  }
  EXPECT_EQ("Main|/p/a.aep|20/30|7|r12", effect->frameKey());
}

TEST_F(RenderTest, EveryDestinationFormatHoldsTheConvertedPicture) {
  const TestPicture grid = fetch("Grid", 12, 25);
  const std::vector<float> expected = referenceImage(grid, 37, 23, false);
  const ClipID clip = addClip(37, 23);
  link(clip, "Grid");
  for (const RenderFormat format :
       {RenderFormat::RGBA32Float, RenderFormat::RGBA16Float, RenderFormat::BGRA8Unorm}) {
    SCOPED_TRACE(renderFormatName(format));
    const RenderedFrame frame = host->renderFrame(
        clip, kTime, {.tiles = 4, .layout = TileLayout::Grid, .threads = 4, .format = format});
    ASSERT_TRUE(frame.ok);
    ASSERT_EQ(size_t(37 * 23) * bytesPerPixel(format), frame.bytes.size());
    int reported = 0;
    for (size_t p = 0; p < size_t(37 * 23) && reported < 8; ++p) {
      const float* e = expected.data() + p * 4;
      // The encoded expectation may round the other way when the two floats straddle a
      // rounding boundary: one step either side is allowed, a swapped channel is not.
      int worst = 0;
      if (format == RenderFormat::RGBA32Float) {
        float got[4];
        std::memcpy(got, frame.bytes.data() + p * 16, 16);
        for (int c = 0; c < 4; ++c) {
          if (std::fabs(got[c] - e[c]) > std::fabs(e[c]) * 1e-6f) worst = 2;
        }
      } else if (format == RenderFormat::RGBA16Float) {
        for (int c = 0; c < 4; ++c) {
          uint16_t got;
          std::memcpy(&got, frame.bytes.data() + p * 8 + size_t(c) * 2, 2);
          worst = std::max(worst, std::abs(int(got) - int(MTLFloatToHalf(e[c]))));
        }
      } else {
        const uint8_t* got = frame.bytes.data() + p * 4;
        const int order[4] = {2, 1, 0, 3};  // B, G, R, A
        for (int i = 0; i < 4; ++i) {
          worst = std::max(worst, std::abs(int(got[i]) - int(MTLFloatToUnorm8(e[order[i]]))));
        }
      }
      if (worst > 1) {
        ADD_FAILURE() << "pixel " << p % 37 << "," << p / 37 << " is off by " << worst;
        ++reported;
      }
    }
  }
}

TEST_F(RenderTest, FramesThroughSharedMemoryRenderToo) {
  server->setShmPolicy(aeside::ShmPolicy::Always);
  const TestPicture main = fetch("Main", 12, 25);
  const ClipID clip = addClip(160, 90);
  link(clip, "Main");
  const RenderedFrame frame = host->renderFrame(clip, kTime, floatTiles(4, TileLayout::Grid));
  ASSERT_TRUE(frame.ok);
  ASSERT_EQ(1u, fetchLines().size());
  expectImage(frame.floatPixels(), referenceImage(main, 160, 90, false), 160);
}

TEST_F(RenderTest, LogLines) {
  ClipTiming timing;
  timing.timelineStart = CMTimeMake(10, 25);
  const ClipID clip = addClip(37, 23, timing);
  link(clip, "Grid");
  const auto effect = instance(clip);
  ASSERT_TRUE(
      host->renderFrame(clip, CMTimeMake(50, 25), {.format = RenderFormat::RGBA32Float}).ok);
  // The source image's media time is the clip's own time; the destination's the timeline's.
  EXPECT_EQ((std::vector<std::string>{"TARVELFCP render inst=" + address(effect.get()) +
                                      " t=50/25 tiles=1 srcMedia=40/25 dstMedia=50/25"}),
            renderLines());
  const auto fetches = fetchLines();
  ASSERT_EQ(1u, fetches.size());
  // "... status=0 <milliseconds with one decimal> ms"
  const std::string head =
      "TARVELFCP fetch Grid|" + projectPath + "|40/25|0|r0 -> ok 37x23 status=0 ";
  ASSERT_EQ(head, fetches[0].substr(0, head.size()));
  const std::string elapsed = fetches[0].substr(head.size());
  ASSERT_GE(elapsed.size(), 6u) << elapsed;
  EXPECT_EQ(" ms", elapsed.substr(elapsed.size() - 3));
  const std::string number = elapsed.substr(0, elapsed.size() - 3);
  EXPECT_EQ('.', number[number.size() - 2]) << number;
  EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789.")) << number;
  EXPECT_TRUE(slateLines().empty());

  // No source image at all: the image rect cannot be told.
  FxRect rect{1, 2, 3, 4};
  log.clear();
  EXPECT_FALSE(effect->destinationImageRect(&rect, {}, nullptr, nullptr, kTime, nullptr));
  EXPECT_EQ((std::vector<std::string>{"No inputImages list"}), log.lines());
  EXPECT_EQ((FxRect{1, 2, 3, 4}), rect);
}

}  // namespace
