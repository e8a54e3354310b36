// A pass's clear: whatever the attachment held before, every pixel ends as a pass that first
// clears the whole attachment and then draws would leave it. The device clears only what the
// draws leave uncovered, so the oracle here is that plain order run as two passes (a clear
// alone, then the draws loading the cleared pixels), on a second target.
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace MetalTest;

constexpr std::uint32_t kWidth = 13;
constexpr std::uint32_t kHeight = 9;
const MTLClearColor kClear{0.5, 0.125, 0.75, 1.0};

struct Draw {
  std::vector<ClipVertex> vertices;
  MTLPrimitiveType primitive = MTLPrimitiveTypeTriangleStrip;
};

ClipVertex at(double x, double y) { return windowVertex(x, y, kWidth, kHeight); }

// A strip quad from (x0, y0) to (x1, y1), window coordinates.
Draw quad(double x0, double y0, double x1, double y1) {
  return {{at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1)}, MTLPrimitiveTypeTriangleStrip};
}

class Clear : public ::testing::Test {
 protected:
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
  std::shared_ptr<MTLLibrary> library = testLibrary(device);
  std::shared_ptr<MTLRenderPipelineState> pipeline =
      makePipeline(library, "clipVertex", "pixelPosition", MTLPixelFormatRGBA32Float);

  // A target whose every float differs from anything a clear or a draw writes.
  std::shared_ptr<MTLTexture> stale() {
    auto t = makeTexture(device, kWidth, kHeight, MTLPixelFormatRGBA32Float);
    std::vector<float> junk(std::size_t(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = -1000.0f - float(i);
    EXPECT_TRUE(
        t->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight), 0, junk.data(), kWidth * 16));
    return t;
  }

  std::shared_ptr<MTLCommandBuffer> pass(const std::shared_ptr<MTLTexture>& target,
                                         std::optional<MTLClearColor> clear,
                                         const std::vector<Draw>& draws,
                                         std::size_t extraVertices = 0) {
    return runPass(queue, target, clear, [&](MTLRenderCommandEncoder& e) {
      e.setRenderPipelineState(pipeline);
      for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        e.setVertexBytes(d.vertices.data(), d.vertices.size() * sizeof(ClipVertex), 0);
        // The last draw asks for more vertices than it has when told to: a draw that fails.
        const std::size_t more = i + 1 == draws.size() ? extraVertices : 0;
        e.drawPrimitives(d.primitive, 0, d.vertices.size() + more);
      }
    });
  }
};

TEST_F(Clear, EveryPixelIsDrawnOrClearedAsIfTheClearCameFirst) {
  const double w = kWidth, h = kHeight;
  const struct {
    const char* what;
    std::vector<Draw> draws;
    bool coversAll;
  } rows[] = {
      {"a quad over the whole target", {quad(0, 0, w, h)}, true},
      {"a quad beyond every edge", {quad(-5, -3, w + 7, h + 2)}, true},
      {"two quads meeting inside a pixel column", {quad(0, 0, 6.3, h), quad(6.3, 0, w, h)}, true},
      {"a letterboxed quad", {quad(0, 2, w, h - 2.5)}, false},
      {"a pillarboxed quad", {quad(1.5, 0, w - 3, h)}, false},
      {"one triangle: half the target along a diagonal",
       {{{at(0, 0), at(w, 0), at(0, h)}, MTLPrimitiveTypeTriangle}},
       false},
      {"two triangles with a gap between them",
       {{{at(0, 0), at(5, 0), at(0, h), at(w, 0), at(w, h), at(7.5, h)}, MTLPrimitiveTypeTriangle}},
       false},
      {"a quad with a vertex behind the eye (draws nothing)",
       {{{at(0, 0), at(w, 0), {0, 0, 0, -1, {}}, at(w, h)}, MTLPrimitiveTypeTriangleStrip}},
       false},
      {"no draw", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto target = stale();
    const auto buffer = pass(target, kClear, row.draws);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);

    auto expected = stale();
    ASSERT_EQ(pass(expected, kClear, {})->status(), MTLCommandBufferStatusCompleted);
    ASSERT_EQ(pass(expected, std::nullopt, row.draws)->status(), MTLCommandBufferStatusCompleted);

    const std::vector<float> got = readFloats(*target);
    const std::vector<float> want = readFloats(*expected);
    ASSERT_EQ(got.size(), want.size());
    int cleared = 0, wrong = 0;
    for (std::size_t p = 0; p < got.size() / 4; ++p) {
      const float* g = got.data() + p * 4;
      const float* e = want.data() + p * 4;
      if (e[2] == float(kClear.blue)) ++cleared;
      if (std::memcmp(g, e, 16) != 0 && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << p % kWidth << "," << p / kWidth << " holds " << g[0] << " "
                      << g[1] << " " << g[2] << " " << g[3] << ", expected " << e[0] << " " << e[1]
                      << " " << e[2] << " " << e[3];
      }
    }
    // The row is what it says: some pixels are left to the clear, or none is.
    EXPECT_EQ(cleared == 0, row.coversAll) << cleared << " pixels cleared";
  }
}

TEST_F(Clear, AFailingDrawEndsThePassAfterTheDrawsBeforeIt) {
  // The first quad is drawn and the rest of the target cleared; the second draw fails its
  // checks and draws nothing, so the pixels only it would have covered keep the clear.
  const std::vector<Draw> draws = {quad(0, 0, 6, kHeight), quad(6, 0, kWidth, kHeight)};
  auto target = stale();
  const auto buffer = pass(target, kClear, draws, 4);
  EXPECT_EQ(buffer->status(), MTLCommandBufferStatusError);
  ASSERT_TRUE(buffer->error());

  auto expected = stale();
  ASSERT_EQ(pass(expected, kClear, {})->status(), MTLCommandBufferStatusCompleted);
  ASSERT_EQ(pass(expected, std::nullopt, {draws[0]})->status(), MTLCommandBufferStatusCompleted);
  EXPECT_EQ(readFloats(*target), readFloats(*expected));
  EXPECT_EQ(readFloats(*target)[(kWidth - 1) * 4 + 2], float(kClear.blue));
}

}  // namespace
