// A bitmap drawing context on the caller's buffer, the stand-in for a CoreGraphics bitmap
// context in the one layout the effect uses: 32-bit float components R, G, B, A, alpha
// premultiplied and last, little-endian, rows from the top of the picture, sRGB.
//
// Colour: no conversion. sRGB values are stored as given, and compositing (source-over,
// premultiplied) blends the stored values directly, as CoreGraphics does in an sRGB context:
// an anti-aliased edge of coverage c gives src * c + dst * (1 - alpha * c) in encoded values.
//
// Coordinates: user space in pixels with the origin at the bottom-left corner and y up; pixel
// (column i, row j from the top) covers x in [i, i + 1] and y in [height - j - 1, height - j].
//
// Threads: a context is used by one thread at a time (like CoreGraphics contexts); distinct
// contexts are independent. It never owns the buffer, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tarvel/text/CGGeometry.h>

enum class CGColorSpaceName { kCGColorSpaceSRGB, kCGColorSpaceGenericGray };
inline constexpr CGColorSpaceName kCGColorSpaceSRGB = CGColorSpaceName::kCGColorSpaceSRGB;

using CGBitmapInfo = std::uint32_t;
inline constexpr CGBitmapInfo kCGImageAlphaPremultipliedLast = 1;
inline constexpr CGBitmapInfo kCGBitmapFloatComponents = 1u << 8;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;
// 0x2101: the one layout supported.
inline constexpr CGBitmapInfo kCGBitmapFloatRGBAPremultipliedLittle =
    kCGBitmapByteOrder32Little | kCGBitmapFloatComponents | kCGImageAlphaPremultipliedLast;

class CGContext {
 public:
  // Null unless: data is set, width and height are at least 1, 32 bits per component, sRGB,
  // bitmap info 0x2101, and bytesPerRow holds a row (width * 16), is a multiple of 4 and the
  // whole bitmap's size fits in memory sizes.
  [[nodiscard]] static std::unique_ptr<CGContext> createBitmap(
      void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
      std::size_t bytesPerRow, CGColorSpaceName space, CGBitmapInfo bitmapInfo);

  CGContext(const CGContext&) = delete;
  CGContext& operator=(const CGContext&) = delete;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // The graphics state: the fill colour (starts opaque black). Restoring with nothing saved
  // changes nothing.
  void setRGBFillColor(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
  void saveGState();
  void restoreGState();

  // Composites the fill colour over `rect` (user space); partly covered edge pixels get the
  // covered fraction of their area.
  void fillRect(CGRect rect);

  // Composites a premultiplied colour with coverage in [0, 1] over one pixel (column, row from
  // the top); pixels outside the bitmap are ignored. The building block of text drawing.
  void blendPixel(long column, long rowFromTop, const float premultiplied[4], float coverage);

  // The pixel's four floats (for tests and readers of the bitmap); null outside the bitmap.
  float* pixel(std::size_t column, std::size_t rowFromTop);

 private:
  CGContext(unsigned char* data, std::size_t width, std::size_t height, std::size_t bytesPerRow)
      : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

  struct GState {
    CGColor fill;
  };

  unsigned char* data_;
  std::size_t width_;
  std::size_t height_;
  std::size_t bytesPerRow_;
  GState state_;
  std::vector<GState> saved_;
};
