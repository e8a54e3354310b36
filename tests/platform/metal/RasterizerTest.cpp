// Coverage, watertightness, scissor and interpolation of the rasteriser, against a plain
// reference: a pixel is covered when its centre, nudged right by a tiny e and down by a far
// tinier e², lies strictly inside the triangle. (That is the top-left rule stated another way.)
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace MetalTest;

struct Point {
  double x, y;
};
using Triangle = std::array<Point, 3>;

bool referenceCovers(const Triangle& t, int px, int py) {
  const double x = px + 0.5 + 0x1p-12, y = py + 0.5 + 0x1p-24;
  double d[3];
  for (int i = 0; i < 3; ++i) {
    const Point& a = t[i];
    const Point& b = t[(i + 1) % 3];
    d[i] = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
  }
  return (d[0] > 0 && d[1] > 0 && d[2] > 0) || (d[0] < 0 && d[1] < 0 && d[2] < 0);
}

std::string describe(const Triangle& t) {
  std::ostringstream s;
  for (const Point& p : t) s << "(" << p.x << ", " << p.y << ") ";
  return s.str();
}

class Rasterizer : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSize = 8;
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
  std::shared_ptr<MTLLibrary> library = testLibrary(device);
  std::shared_ptr<MTLTexture> target = makeTexture(device, kSize, kSize, MTLPixelFormatRGBA32Float);

  std::vector<ClipVertex> clipVertices(const std::vector<Point>& points) const {
    std::vector<ClipVertex> v;
    for (const Point& p : points) v.push_back(windowVertex(p.x, p.y, kSize, kSize));
    return v;
  }

  // Per pixel, how often the fragment stage ran.
  std::vector<int> coverageCounts(const std::vector<Point>& points, MTLPrimitiveType primitive) {
    coverageGrid().assign(kSize * kSize, 0);
    coverageWidth() = kSize;
    auto pipeline = makePipeline(library, "clipVertex", "countCoverage", MTLPixelFormatRGBA32Float);
    auto buffer = drawClipVertices(queue, target, pipeline, clipVertices(points), primitive,
                                   MTLClearColor{0, 0, 0, 0});
    EXPECT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    return coverageGrid();
  }
};

// Edges through pixel centres: the left and top edges take them, the right and bottom do not.
TEST_F(Rasterizer, CentresOnEdgesGoToTopAndLeftEdgesOnly) {
  // Rectangle x 0.5 .. 2.5, y 1.5 .. 3.5 (centres 0.5, 1.5, 2.5 and 1.5, 2.5, 3.5 on it).
  const auto counts = coverageCounts({{0.5, 1.5}, {2.5, 1.5}, {0.5, 3.5}, {2.5, 3.5}},
                                     MTLPrimitiveTypeTriangleStrip);
  for (int y = 0; y < int(kSize); ++y) {
    for (int x = 0; x < int(kSize); ++x) {
      const bool inside = (x == 0 || x == 1) && (y == 1 || y == 2);
      EXPECT_EQ(counts[y * kSize + x], inside ? 1 : 0) << "pixel " << x << "," << y;
    }
  }
}

// Each covered pixel is written at its own place: the fragment writes its window position, so
// a swapped row or column would show.
TEST_F(Rasterizer, RandomTrianglesOnAQuarterPixelGridMatchTheReference) {
  auto pipeline = makePipeline(library, "clipVertex", "pixelPosition", MTLPixelFormatRGBA32Float);
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> quarter(-8, 40);  // −2 .. 10 pixels: partly off the target
  for (int n = 0; n < 400; ++n) {
    Triangle t;
    for (Point& p : t) p = {quarter(random) / 4.0, quarter(random) / 4.0};
    SCOPED_TRACE(describe(t));
    for (bool reversed : {false, true}) {
      std::vector<Point> points{t[0], reversed ? t[2] : t[1], reversed ? t[1] : t[2]};
      auto buffer = drawClipVertices(queue, target, pipeline, clipVertices(points),
                                     MTLPrimitiveTypeTriangle, MTLClearColor{-1, -1, -1, -1});
      ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
      const auto pixels = readFloats(*target);
      for (int y = 0; y < int(kSize); ++y) {
        for (int x = 0; x < int(kSize); ++x) {
          const float* p = &pixels[(y * kSize + x) * 4];
          const bool covered = referenceCovers(t, x, y);
          const std::array<float, 4> expected =
              covered ? std::array<float, 4>{float(x), float(y), 0.25f, 1.0f}
                      : std::array<float, 4>{-1, -1, -1, -1};
          ASSERT_EQ((std::array<float, 4>{p[0], p[1], p[2], p[3]}), expected)
              << "pixel " << x << "," << y << (reversed ? " reversed" : "");
        }
      }
    }
  }
}

// A fan of triangles around one point: neighbours share edges, and every pixel of the union is
// drawn exactly once (no gaps, no double hits along the shared edges).
TEST_F(Rasterizer, FansShareEdgesWithoutGapsOrOverlaps) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> jitter(-3, 3);
  for (int n = 0; n < 100; ++n) {
    const Point centre{4.0 + jitter(random) / 4.0, 4.0 + jitter(random) / 4.0};
    std::vector<Point> ring;
    const int spokes = 5 + n % 6;
    for (int k = 0; k < spokes; ++k) {
      const double angle = 2 * M_PI * (k + 0.3 * (jitter(random) / 3.0)) / spokes;
      const double radius = 3.0 + jitter(random) / 2.0;
      ring.push_back({std::round((centre.x + radius * std::cos(angle)) * 4) / 4,
                      std::round((centre.y + radius * std::sin(angle)) * 4) / 4});
    }
    std::vector<Point> list;
    std::vector<int> expected(kSize * kSize, 0);
    for (int k = 0; k < spokes; ++k) {
      const Triangle t{centre, ring[k], ring[(k + 1) % spokes]};
      list.insert(list.end(), t.begin(), t.end());
      for (int y = 0; y < int(kSize); ++y) {
        for (int x = 0; x < int(kSize); ++x) expected[y * kSize + x] += referenceCovers(t, x, y);
      }
    }
    // Rounding to the grid can fold a spoke over its neighbour; such fans prove nothing here.
    if (*std::max_element(expected.begin(), expected.end()) > 1) continue;
    SCOPED_TRACE("fan " + std::to_string(n));
    EXPECT_EQ(coverageCounts(list, MTLPrimitiveTypeTriangle), expected);
  }
}

// A strip of six vertices is four triangles; together they tile the band exactly once.
TEST_F(Rasterizer, StripsTileTheirBandExactlyOnce) {
  const auto counts = coverageCounts({{0, 8}, {0, 0}, {3.25, 8}, {3.75, 0}, {8, 8}, {8, 0}},
                                     MTLPrimitiveTypeTriangleStrip);
  EXPECT_EQ(counts, std::vector<int>(kSize * kSize, 1));
}

TEST_F(Rasterizer, DegenerateAndUnprojectableTrianglesDrawNothing) {
  auto pipeline = makePipeline(library, "clipVertex", "countCoverage", MTLPixelFormatRGBA32Float);
  const float nan = std::nanf("");
  const std::vector<std::pair<const char*, std::vector<ClipVertex>>> rows = {
      {"zero area", {windowVertex(0, 0, 8, 8), windowVertex(4, 4, 8, 8), windowVertex(8, 8, 8, 8)}},
      {"w zero", {{-1, -1, 0, 0, {}}, {1, -1, 0, 1, {}}, {-1, 1, 0, 1, {}}}},
      {"w negative", {{-1, -1, 0, -1, {}}, {1, -1, 0, 1, {}}, {-1, 1, 0, 1, {}}}},
      {"not a number", {{nan, -1, 0, 1, {}}, {1, -1, 0, 1, {}}, {-1, 1, 0, 1, {}}}},
      {"beyond the guard band", {{-1e7f, -1, 0, 1, {}}, {1, -1, 0, 1, {}}, {-1, 1, 0, 1, {}}}},
  };
  for (const auto& [why, vertices] : rows) {
    SCOPED_TRACE(why);
    coverageGrid().assign(kSize * kSize, 0);
    coverageWidth() = kSize;
    auto buffer =
        drawClipVertices(queue, target, pipeline, vertices, MTLPrimitiveTypeTriangle, std::nullopt);
    EXPECT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    EXPECT_EQ(coverageGrid(), std::vector<int>(kSize * kSize, 0));
  }
}

// Only the viewport's pixels are drawn; the rest of the attachment keeps its clear colour.
TEST_F(Rasterizer, TheViewportLimitsThePixelsDrawn) {
  auto pipeline = makePipeline(library, "clipVertex", "pixelPosition", MTLPixelFormatRGBA32Float);
  // A triangle far larger than the viewport, covering all of it.
  const std::vector<ClipVertex> big = {{-3, -3, 0, 1, {}}, {5, -3, 0, 1, {}}, {-3, 5, 0, 1, {}}};
  auto buffer =
      runPass(queue, target, MTLClearColor{-1, -1, -1, -1}, [&](MTLRenderCommandEncoder& e) {
        e.setViewport({2, 1, 4, 4, -1, 1});
        e.setRenderPipelineState(pipeline);
        e.setVertexBytes(big.data(), big.size() * sizeof(ClipVertex), 0);
        e.drawPrimitives(MTLPrimitiveTypeTriangle, 0, 3);
      });
  ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
  const auto pixels = readFloats(*target);
  for (int y = 0; y < int(kSize); ++y) {
    for (int x = 0; x < int(kSize); ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 1 && y < 5;
      EXPECT_EQ(pixels[(y * kSize + x) * 4], inside ? float(x) : -1.0f) << x << "," << y;
    }
  }
}

// Varyings at pixel centres against the perspective-correct barycentric formula.
TEST_F(Rasterizer, VaryingsArePerspectiveCorrectAtPixelCentres) {
  auto pipeline = makePipeline(library, "clipVertex", "varyingColour", MTLPixelFormatRGBA32Float);
  const Point window[3] = {{0.25, 0.5}, {7.75, 1.25}, {2.5, 7.75}};
  const double w[3] = {1.0, 2.0, 4.0};
  const float values[3][4] = {{1, 0, -2, 10}, {0, 1, 3, 20}, {0.5, 0.25, 7, -30}};
  std::vector<ClipVertex> vertices;
  for (int i = 0; i < 3; ++i) {
    ClipVertex v = windowVertex(window[i].x, window[i].y, kSize, kSize);
    v.x *= float(w[i]);
    v.y *= float(w[i]);
    v.w = float(w[i]);
    std::copy(values[i], values[i] + 4, v.varyings);
    vertices.push_back(v);
  }
  auto buffer = drawClipVertices(queue, target, pipeline, vertices, MTLPrimitiveTypeTriangle,
                                 MTLClearColor{0, 0, 0, 0});
  ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
  const auto pixels = readFloats(*target);
  const Triangle t{window[0], window[1], window[2]};
  int checked = 0;
  for (int y = 0; y < int(kSize); ++y) {
    for (int x = 0; x < int(kSize); ++x) {
      if (!referenceCovers(t, x, y)) continue;
      const double cx = x + 0.5, cy = y + 0.5;
      const auto area = [](Point a, Point b, double px, double py) {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
      };
      const double total = area(t[0], t[1], t[2].x, t[2].y);
      const double l0 = area(t[1], t[2], cx, cy) / total;
      const double l1 = area(t[2], t[0], cx, cy) / total;
      const double l2 = area(t[0], t[1], cx, cy) / total;
      const double q = l0 / w[0] + l1 / w[1] + l2 / w[2];
      for (int c = 0; c < 4; ++c) {
        const double expected =
            (l0 * values[0][c] / w[0] + l1 * values[1][c] / w[1] + l2 * values[2][c] / w[2]) / q;
        EXPECT_NEAR(pixels[(y * kSize + x) * 4 + c], expected, 1e-5 * (1 + std::fabs(expected)))
            << "pixel " << x << "," << y << " component " << c;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

}  // namespace
