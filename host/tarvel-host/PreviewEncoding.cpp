/*
 * Fills the byte thresholds first and then the bucket table, whose entries come from searching
 * those thresholds, so the two loops cannot change places.
 */
#include "PreviewEncoding.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace TarvelHostTool {
namespace {

// The effect decodes comp pixels with this power; the preview encodes with its inverse.
constexpr float kPictureEncodingPower = 1.961f;

}  // namespace

PreviewEncoding::PreviewEncoding() {
  for (int b = 1; b < 256; ++b) {
    thresholds_[std::size_t(b - 1)] = std::pow((float(b) - 0.5f) / 255.0f, kPictureEncodingPower);
  }
  // 0x3F80, or 16256, buckets cover the floats from 0 up to 1. Positive floats sort as their bits
  // do, so a bucket's first and last values bound the rest.
  const std::size_t buckets = kOne >> kBucketShift;
  below_.resize(buckets);
  for (std::size_t i = 0; i < buckets; ++i) {
    const float lo = std::bit_cast<float>(std::uint32_t(i << kBucketShift));
    const float last = std::bit_cast<float>(std::uint32_t(((i + 1) << kBucketShift) - 1));
    const std::size_t atLo = std::size_t(bySearch(lo));
    const std::size_t atLast = std::size_t(bySearch(last));
    below_[i] = atLast - atLo <= 1 ? std::uint16_t(atLo) : kSearch;
  }
}

std::uint8_t PreviewEncoding::bySearch(float linear) const {
  if (!(linear > 0.0f)) return 0;  // NaN too
  return static_cast<std::uint8_t>(
      std::upper_bound(thresholds_.begin(), thresholds_.end(), linear) - thresholds_.begin());
}

}  // namespace TarvelHostTool
