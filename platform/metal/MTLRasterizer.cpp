#include "MTLRasterizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr std::int64_t kSubpixels = 256;
// Pixels shaded per fragment call: bounds the scratch arrays on the stack.
constexpr std::uint32_t kSpanChunk = 64;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return q;
}

struct SnappedVertex {
  std::int64_t x, y;  // 1/256 pixel
  double q;           // 1 / w
  const float* varyings;
};

bool snap(const MTLWindowVertex& v, SnappedVertex& out) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.w) || !(v.w > 0.0) ||
      std::fabs(v.x) > kMTLGuardBand || std::fabs(v.y) > kMTLGuardBand) {
    return false;
  }
  out.x = std::llround(v.x * double(kSubpixels));
  out.y = std::llround(v.y * double(kSubpixels));
  out.q = 1.0 / v.w;
  out.varyings = v.varyings;
  return true;
}

// Edge from a to b of a triangle wound so that its inside is where the edge function is
// positive; pixel (px, py) is inside this edge when a·px + b·py + c >= threshold.
struct Edge {
  std::int64_t a, b, c, threshold;
};

Edge makeEdge(const SnappedVertex& from, const SnappedVertex& to) {
  const std::int64_t dx = to.x - from.x;
  const std::int64_t dy = to.y - from.y;
  // E(P) = dx (P.y − from.y) − dy (P.x − from.x) at the centre P = (px, py) × 256 + 128.
  Edge e;
  e.a = -dy * kSubpixels;
  e.b = dx * kSubpixels;
  e.c = dx * (kSubpixels / 2 - from.y) - dy * (kSubpixels / 2 - from.x);
  const bool topOrLeft = dy < 0 || (dy == 0 && dx > 0);
  e.threshold = topOrLeft ? 0 : 1;
  return e;
}

// f(x, y) = value + dfdx (x − x0) + dfdy (y − y0), in pixel units.
struct Plane {
  double value, dfdx, dfdy;
};

// Writes the varyings of `count` pixels along a row: each plane value divided by the 1/w plane.
// When every vertex has the same w, 1/w is constant and the division leaves the loop.
template <bool kPerspective>
void fillVaryings(float* out, std::uint32_t count, const double* rowValue, const Plane* f,
                  std::uint32_t varyingCount, double qRow, double qStep) {
  const double affineW = 1.0 / qRow;
  for (std::uint32_t i = 0; i < count; ++i, out += kMTLMaxVaryings) {
    const double di = double(i);
    const double w = kPerspective ? 1.0 / (qRow + qStep * di) : affineW;
    for (std::uint32_t k = 0; k < varyingCount; ++k) {
      out[k] = float((rowValue[k] + f[k].dfdx * di) * w);
    }
  }
}

// The affine case with the varying count known: the loops unroll and carry no division; with
// every w equal to 1 the multiply by w (which would change nothing) goes too. Same values as
// fillVaryings<false>.
template <std::uint32_t kCount, bool kUnitW>
void fillAffine(float* out, std::uint32_t count, const double* rowValue, const Plane* f,
                std::uint32_t, double qRow, double) {
  double base[kCount];
  double step[kCount];
  for (std::uint32_t k = 0; k < kCount; ++k) {
    base[k] = rowValue[k];
    step[k] = f[k].dfdx;
  }
  const double w = 1.0 / qRow;
  for (std::uint32_t i = 0; i < count; ++i, out += kMTLMaxVaryings) {
    const double di = double(i);
    for (std::uint32_t k = 0; k < kCount; ++k) {
      const double value = base[k] + step[k] * di;
      out[k] = float(kUnitW ? value : value * w);
    }
  }
}

using FillFunction = void (*)(float*, std::uint32_t, const double*, const Plane*, std::uint32_t,
                              double, double);

// Picked once per triangle, so the span loop never branches on the triangle's settings.
FillFunction fillFunctionFor(const Plane& q, std::uint32_t varyingCount) {
  if (q.dfdx != 0.0 || q.dfdy != 0.0) return fillVaryings<true>;
  const bool unitW = q.value == 1.0;
  switch (varyingCount) {
    case 1:
      return unitW ? fillAffine<1, true> : fillAffine<1, false>;
    case 2:
      return unitW ? fillAffine<2, true> : fillAffine<2, false>;
    case 3:
      return unitW ? fillAffine<3, true> : fillAffine<3, false>;
    case 4:
      return unitW ? fillAffine<4, true> : fillAffine<4, false>;
    default:
      return fillVaryings<false>;
  }
}

}  // namespace

namespace {

// A triangle ready to rasterise: snapped, wound positive, with its edges and the rows it spans
// inside the scissor. Both the draw and the coverage of a pass use it, so they agree on every
// pixel.
struct TriangleSetup {
  SnappedVertex v[3];
  Edge edges[3];
  std::int64_t rowBegin = 0, rowEnd = 0;

  // False when the triangle draws nothing (a vertex not drawable, zero area, or outside).
  bool make(const MTLScissor& scissor, const MTLWindowVertex& w0, const MTLWindowVertex& w1,
            const MTLWindowVertex& w2) {
    if (!snap(w0, v[0]) || !snap(w1, v[1]) || !snap(w2, v[2])) return false;
    const std::int64_t area2 =
        (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[1].y - v[0].y) * (v[2].x - v[0].x);
    if (area2 == 0) return false;
    if (area2 < 0) std::swap(v[1], v[2]);
    edges[0] = makeEdge(v[0], v[1]);
    edges[1] = makeEdge(v[1], v[2]);
    edges[2] = makeEdge(v[2], v[0]);
    const std::int64_t minY = std::min({v[0].y, v[1].y, v[2].y});
    const std::int64_t maxY = std::max({v[0].y, v[1].y, v[2].y});
    rowBegin = std::max(scissor.y0, floorDiv(minY, kSubpixels));
    rowEnd = std::min(scissor.y1, floorDiv(maxY, kSubpixels) + 1);
    return rowBegin < rowEnd && scissor.x0 < scissor.x1;
  }

  // The pixels lo <= x < hi of row py inside the triangle and the scissor; lo >= hi for none.
  void rowSpan(const MTLScissor& scissor, std::int64_t py, std::int64_t& lo,
               std::int64_t& hi) const {
    lo = scissor.x0;
    hi = scissor.x1;
    for (const Edge& e : edges) {
      const std::int64_t need = e.threshold - (e.b * py + e.c);  // a·px >= need
      if (e.a > 0) {
        lo = std::max(lo, ceilDiv(need, e.a));
      } else if (e.a < 0) {
        hi = std::min(hi, floorDiv(need, e.a) + 1);
      } else if (need > 0) {
        hi = lo;
      }
    }
  }
};

}  // namespace

void MTLTriangleSpans(const MTLScissor& scissor, const MTLWindowVertex& w0,
                      const MTLWindowVertex& w1, const MTLWindowVertex& w2, MTLSpanSink sink,
                      void* context) {
  TriangleSetup t;
  if (!t.make(scissor, w0, w1, w2)) return;
  for (std::int64_t py = t.rowBegin; py < t.rowEnd; ++py) {
    std::int64_t lo, hi;
    t.rowSpan(scissor, py, lo, hi);
    if (lo < hi) sink(context, py, lo, hi);
  }
}

void MTLRasterizeTriangle(const MTLRasterTarget& target, const MTLScissor& scissor,
                          const MTLWindowVertex& w0, const MTLWindowVertex& w1,
                          const MTLWindowVertex& w2, const MTLRasterShading& shading) {
  TriangleSetup t;
  if (!t.make(scissor, w0, w1, w2)) return;
  const SnappedVertex* v = t.v;

  // Interpolation planes on the snapped positions: 1/w, and each varying times 1/w.
  const double x0 = double(v[0].x) / kSubpixels, y0 = double(v[0].y) / kSubpixels;
  const double ex1 = double(v[1].x) / kSubpixels - x0, ey1 = double(v[1].y) / kSubpixels - y0;
  const double ex2 = double(v[2].x) / kSubpixels - x0, ey2 = double(v[2].y) / kSubpixels - y0;
  const double det = ex1 * ey2 - ex2 * ey1;
  const auto plane = [&](double f0, double f1, double f2) {
    return Plane{f0, ((f1 - f0) * ey2 - (f2 - f0) * ey1) / det,
                 ((f2 - f0) * ex1 - (f1 - f0) * ex2) / det};
  };
  const std::uint32_t varyingCount = shading.varyingCount;
  const Plane q = plane(v[0].q, v[1].q, v[2].q);
  Plane f[kMTLMaxVaryings];
  for (std::uint32_t k = 0; k < varyingCount; ++k) {
    f[k] = plane(double(v[0].varyings[k]) * v[0].q, double(v[1].varyings[k]) * v[1].q,
                 double(v[2].varyings[k]) * v[2].q);
  }

  const FillFunction fill = fillFunctionFor(q, varyingCount);

  float varyings[kSpanChunk * kMTLMaxVaryings];
  float colours[kSpanChunk * 4];
  double rowValue[kMTLMaxVaryings];
  for (std::int64_t py = t.rowBegin; py < t.rowEnd; ++py) {
    std::int64_t lo, hi;
    t.rowSpan(scissor, py, lo, hi);
    if (lo >= hi) continue;

    const double cy = double(py) + 0.5 - y0;
    std::byte* row = target.base + std::size_t(py) * target.bytesPerRow;
    for (std::int64_t start = lo; start < hi; start += kSpanChunk) {
      const auto count = std::uint32_t(std::min<std::int64_t>(kSpanChunk, hi - start));
      const double cx = double(start) + 0.5 - x0;
      const double qRow = q.value + q.dfdx * cx + q.dfdy * cy;
      for (std::uint32_t k = 0; k < varyingCount; ++k) {
        rowValue[k] = f[k].value + f[k].dfdx * cx + f[k].dfdy * cy;
      }
      fill(varyings, count, rowValue, f, varyingCount, qRow, q.dfdx);
      const MTLFragmentSpan span{std::uint32_t(start), std::uint32_t(py), count, varyings, colours};
      shading.fragment(span, *shading.bindings);
      target.storeRow(row + std::size_t(start) * target.bytesPerPixel, colours, count);
    }
  }
}
