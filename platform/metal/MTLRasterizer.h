// The rasteriser: triangles in window coordinates onto a colour attachment.
//
// Coverage: a pixel is drawn when its centre (x + 0.5, y + 0.5) lies inside the triangle.
// Vertices are snapped to 1/256 pixel first, and the test is exact integer arithmetic on the
// snapped positions. A centre exactly on an edge is inside only for a top edge (horizontal, the
// triangle below it; window y grows downwards) or a left edge (the triangle to its right), so
// triangles that share an edge, such as the two halves of a strip's quad, draw each pixel along
// it exactly once. Triangles of zero area draw nothing; both windings draw (no culling).
//
// Clipping: pixels are limited to the scissor (the viewport's pixels inside the attachment).
// Triangles are not clipped geometrically: one with a vertex at w <= 0, a coordinate that is
// not finite, or a window position beyond ±kMTLGuardBand pixels draws nothing.
//
// Interpolation: varyings are interpolated perspective-correct (v / w and 1 / w planes, in
// double precision, evaluated at each pixel centre; exact affine values when every w is 1).
#pragma once

#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/metal/MTLShaderABI.h>

#include <cstddef>
#include <cstdint>

inline constexpr double kMTLGuardBand = 1048576.0;  // 2^20 pixels

// Pixels x0 <= x < x1, y0 <= y < y1.
struct MTLScissor {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A vertex after the viewport transform: window position and clip w, with its varyings.
struct MTLWindowVertex {
  double x = 0, y = 0, w = 1;
  const float* varyings = nullptr;
};

struct MTLRasterTarget {
  std::byte* base = nullptr;  // pixel (0, 0)
  std::size_t bytesPerRow = 0;
  std::uint32_t bytesPerPixel = 0;
  MTLStoreRowFunction storeRow = nullptr;
};

struct MTLRasterShading {
  MTLFragmentFunctionPointer fragment = nullptr;
  const MTLShaderBindings* bindings = nullptr;
  std::uint32_t varyingCount = 0;
};

// Receives the pixels first <= x < end of one row.
using MTLSpanSink = void (*)(void* context, std::int64_t row, std::int64_t first, std::int64_t end);

// The pixels MTLRasterizeTriangle draws for these vertices, row by row from the top, one span
// a row, without shading them.
void MTLTriangleSpans(const MTLScissor& scissor, const MTLWindowVertex& v0,
                      const MTLWindowVertex& v1, const MTLWindowVertex& v2, MTLSpanSink sink,
                      void* context);

void MTLRasterizeTriangle(const MTLRasterTarget& target, const MTLScissor& scissor,
                          const MTLWindowVertex& v0, const MTLWindowVertex& v1,
                          const MTLWindowVertex& v2, const MTLRasterShading& shading);
