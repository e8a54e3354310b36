/*
 * Composites rectangles and single pixels into a caller-supplied buffer of float RGBA rows.
 * createBitmap checks the layout once, and the later pointer arithmetic relies on those checks.
 * fillRect turns a user-space rectangle into a span of columns and a span of rows, then weights
 * the fill colour by the area covered in each pixel. blendPixel takes device coordinates and a
 * premultiplied colour instead, ignoring the fill state. Both end in compositeOver, except for
 * fully covered opaque runs, which are copied.
 */
#include <tarvel/text/CGBitmapContext.h>

#include <algorithm>
#include <cmath>
#include <limits>

std::unique_ptr<CGContext> CGContext::createBitmap(void* data, std::size_t width,
                                                   std::size_t height, std::size_t bitsPerComponent,
                                                   std::size_t bytesPerRow, CGColorSpaceName space,
                                                   CGBitmapInfo bitmapInfo) {
  if (data == nullptr || width < 1 || height < 1 || bitsPerComponent != 32 ||
      space != kCGColorSpaceSRGB || bitmapInfo != kCGBitmapFloatRGBAPremultipliedLittle)
    return nullptr;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The order matters: the first test keeps width * 16 from wrapping, and the second makes
  // bytesPerRow at least 16, so the last division never divides by zero. Rows may be longer than
  // width * 16; the padding is not drawn on.
  if (width > kMax / 16 || bytesPerRow < width * 16 || bytesPerRow % 4 != 0 ||
      height > kMax / bytesPerRow)
    return nullptr;
  return std::unique_ptr<CGContext>(
      new CGContext(static_cast<unsigned char*>(data), width, height, bytesPerRow));
}

void CGContext::setRGBFillColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  state_.fill = CGColor{red, green, blue, std::clamp(alpha, 0.0, 1.0)};
}

void CGContext::saveGState() { saved_.push_back(state_); }

void CGContext::restoreGState() {
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

namespace {

// Source-over of a premultiplied colour at `coverage`. Alpha as dst + s (1 - dst), the same
// value as s + dst (1 - s), so that an opaque pixel stays exactly opaque.
void compositeOver(float* p, const float src[4], float coverage) {
  // Half-transparent red (0.5, 0, 0, 0.5) at coverage 0.5 over opaque white: s is 0.25, keep is
  // 0.75, and the result is (1, 0.75, 0.75, 1).
  const float s = src[3] * coverage;
  const float keep = 1.0f - s;
  for (int c = 0; c < 3; ++c) p[c] = src[c] * coverage + p[c] * keep;
  p[3] = p[3] + s * (1.0f - p[3]);
}

}  // namespace

float* CGContext::pixel(std::size_t column, std::size_t rowFromTop) {
  if (column >= width_ || rowFromTop >= height_) return nullptr;
  return reinterpret_cast<float*>(data_ + rowFromTop * bytesPerRow_ + column * 16);
}

void CGContext::blendPixel(long column, long rowFromTop, const float premultiplied[4],
                           float coverage) {
  if (column < 0 || rowFromTop < 0) return;
  float* p = pixel(static_cast<std::size_t>(column), static_cast<std::size_t>(rowFromTop));
  // Written as a negated comparison so that a NaN coverage is dropped along with zero and negative
  // ones.
  if (p == nullptr || !(coverage > 0.0f)) return;
  compositeOver(p, premultiplied, coverage);
}

namespace {

// Covered length of each unit cell [i, i + 1] by the span [lo, hi], for cells first..end-1.
struct Span {
  long first = 0;
  long end = 0;
  double lo = 0;
  double hi = 0;
  // The span [1.25, 3.5] covers 0.75 of cell 1, all of cell 2 and 0.5 of cell 3. Valid only for
  // cells from first to end - 1; elsewhere the difference can be negative.
  double cover(long i) const { return std::min<double>(hi, i + 1) - std::max<double>(lo, i); }
};

Span spanOver(double lo, double hi, std::size_t cells) {
  Span s;
  s.lo = std::max(lo, 0.0);
  s.hi = std::min(hi, static_cast<double>(cells));
  // An empty span keeps first and end at 0, so loops over it do not run.
  if (!(s.hi > s.lo)) return s;  // empty, or NaN
  s.first = static_cast<long>(std::floor(s.lo));
  s.end = static_cast<long>(std::ceil(s.hi));
  return s;
}

}  // namespace

void CGContext::fillRect(CGRect rect) {
  // A negative width or height extends the other way from the origin: x 10 with width -4 covers 6
  // to 10.
  const double x0 = std::min(rect.origin.x, rect.origin.x + rect.size.width);
  const double x1 = std::max(rect.origin.x, rect.origin.x + rect.size.width);
  const double y0 = std::min(rect.origin.y, rect.origin.y + rect.size.height);
  const double y1 = std::max(rect.origin.y, rect.origin.y + rect.size.height);
  const double h = static_cast<double>(height_);
  const Span columns = spanOver(x0, x1, width_);
  // Flips y: at height 100, y from 10 to 30 becomes rows 70 to 90.
  const Span rows = spanOver(h - y1, h - y0, height_);  // rows from the top
  const CGColor& c = state_.fill;
  const float src[4] = {static_cast<float>(c.red * c.alpha), static_cast<float>(c.green * c.alpha),
                        static_cast<float>(c.blue * c.alpha), static_cast<float>(c.alpha)};
  // Columns wholly inside the rect; the (at most two) others are partly covered.
  const long innerFirst = static_cast<long>(std::ceil(columns.lo));
  // The max keeps the run empty for a rect inside one column: 2.25 to 2.75 gives innerFirst 3 and
  // a floor of 2, so innerEnd becomes 3.
  const long innerEnd = std::max(innerFirst, static_cast<long>(std::floor(columns.hi)));
  for (long row = rows.first; row < rows.end; ++row) {
    const double rowCover = rows.cover(row);
    float* line = pixel(0, static_cast<std::size_t>(row));
    const bool solid = rowCover >= 1.0 && src[3] >= 1.0f;
    for (long col = columns.first; col < columns.end; ++col) {
      float* p = line + 4 * col;
      if (solid && col >= innerFirst && col < innerEnd) {
        // Opaque and fully covered: the colour exactly, a whole run at a time.
        for (long k = col; k < innerEnd; ++k, p += 4) std::copy(src, src + 4, p);
        // The loop's own increment then moves on to innerEnd, the partly covered right column if
        // there is one.
        col = innerEnd - 1;
        continue;
      }
      // Coverage is the product of both fractions: a corner pixel half covered each way gets 0.25.
      compositeOver(p, src, static_cast<float>(rowCover * columns.cover(col)));
    }
  }
}
