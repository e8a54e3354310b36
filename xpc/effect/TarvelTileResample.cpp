#include <tarvel/effect/TarvelTileResample.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr std::size_t kPixelFloats = 4;
constexpr std::size_t kPixelBytes = kPixelFloats * sizeof(float);

// Picture column (or row) for image offset `offset`: size * offset / extent, truncated toward
// zero, as one 64-bit product. The size is below 2^31 and the offset below 2^32 in magnitude,
// so the product stays below 2^63.
std::int64_t mapOffset(std::int64_t size, std::int64_t offset, std::int64_t extent) {
  return size * offset / extent;
}

}  // namespace

bool TarvelResampleTile(const float* picture, std::int32_t pictureWidth, std::int32_t pictureHeight,
                        FxRect image, FxRect tile, const Tarvel::ColorConversion& conversion,
                        float* out) noexcept {
  // Sizes in 64 bits: a hostile rectangle must not overflow the subtraction.
  const std::int64_t tileWidth = std::int64_t(tile.right) - tile.left;
  const std::int64_t tileHeight = std::int64_t(tile.top) - tile.bottom;
  const std::int64_t imageWidth = std::int64_t(image.right) - image.left;
  const std::int64_t imageHeight = std::int64_t(image.top) - image.bottom;
  if (tileWidth < 1 || tileHeight < 1) return true;  // no pixels to write
  const auto width = std::size_t(tileWidth);
  const std::size_t rowFloats = width * kPixelFloats;
  const std::int64_t pw = pictureWidth;
  const std::int64_t ph = pictureHeight;
  if (imageWidth < 1 || imageHeight < 1 || pw < 1 || ph < 1 || picture == nullptr) {
    std::memset(out, 0, std::size_t(tileHeight) * rowFloats * sizeof(float));
    return true;
  }

  // The column mapping is the same for every row, so it is worked out once. When the picture
  // is as wide as the image it is a plain offset (sx = x - I.left) and rows convert straight
  // from the picture; otherwise each row is gathered through a map, then converted in place.
  const bool sameWidth = pw == imageWidth;
  std::vector<std::int32_t> columnMap;
  std::size_t firstColumn = 0;  // buffer columns [firstColumn, endColumn) show the picture
  std::size_t endColumn = 0;
  if (sameWidth) {
    const std::int64_t begin = std::max<std::int64_t>(0, std::int64_t(image.left) - tile.left);
    const std::int64_t end = std::min<std::int64_t>(tileWidth, image.left + pw - tile.left);
    if (begin < end) {
      firstColumn = std::size_t(begin);
      endColumn = std::size_t(end);
    }
  } else {
    try {
      columnMap.resize(width);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bool seen = false;
    for (std::size_t j = 0; j < width; ++j) {
      const std::int64_t sx =
          mapOffset(pw, std::int64_t(tile.left) + std::int64_t(j) - image.left, imageWidth);
      const bool inside = sx >= 0 && sx < pw;
      columnMap[j] = inside ? std::int32_t(sx) : -1;
      // sx never decreases along the row, so the columns inside form one run.
      if (inside && !seen) firstColumn = j, seen = true;
      if (inside) endColumn = j + 1;
    }
  }
  const std::size_t count = endColumn - firstColumn;
  const std::size_t leadBytes = firstColumn * kPixelBytes;
  const std::size_t tailBytes = (width - endColumn) * kPixelBytes;
  const std::int64_t firstSourceColumn =
      sameWidth ? std::int64_t(tile.left) + std::int64_t(firstColumn) - image.left : 0;

  std::int64_t previousRow = -1;  // picture row shown by the buffer row before, if any
  const float* previousOut = nullptr;
  for (std::int64_t i = 0; i < tileHeight; ++i) {
    float* row = out + std::size_t(i) * rowFloats;
    const std::int64_t y = std::int64_t(tile.bottom) + i;
    const std::int64_t sy = mapOffset(ph, std::int64_t(image.top) - y - 1, imageHeight);
    if (sy < 0 || sy >= ph || count == 0) {
      std::memset(row, 0, rowFloats * sizeof(float));
      previousRow = -1;
      continue;
    }
    if (sy == previousRow) {
      // A picture scaled up repeats its rows: the converted row is already at hand.
      std::memcpy(row, previousOut, rowFloats * sizeof(float));
      continue;
    }
    std::memset(row, 0, leadBytes);
    std::memset(row + endColumn * kPixelFloats, 0, tailBytes);
    const float* source = picture + std::size_t(sy) * std::size_t(pw) * kPixelFloats;
    float* target = row + firstColumn * kPixelFloats;
    if (sameWidth) {
      conversion.apply(source + std::size_t(firstSourceColumn) * kPixelFloats, target, count);
    } else {
      for (std::size_t j = firstColumn; j < endColumn; ++j) {
        std::memcpy(row + j * kPixelFloats, source + std::size_t(columnMap[j]) * kPixelFloats,
                    kPixelBytes);
      }
      conversion.apply(target, target, count);
    }
    previousRow = sy;
    previousOut = row;
  }
  return true;
}
