// The preview's transfer: a linear value to the byte that shows it, the encoded value
// value^(1/1.961) rounded to the nearest byte, as 255 thresholds: byte b stands for the linear
// values from ((b - 0.5) / 255)^1.961 up to the next threshold. NaN and values <= 0 give 0.
//
// A table by the top bits of the float (its exponent and seven mantissa bits) gives the count
// of thresholds below each bucket of values; a bucket that holds one threshold more is settled
// by one comparison, and the few that hold two (near 1, where the bytes lie closest) by the
// search through all thresholds. So every value gets exactly the byte the search gives.
// Threads: immutable once made; any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TarvelHostTool {

class PreviewEncoding {
 public:
  PreviewEncoding();

  std::uint8_t operator()(float linear) const {
    if (!(linear > 0.0f)) return 0;  // NaN too
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(linear);
    if (bits >= kOne) return 255;  // every threshold is below 1
    const std::uint16_t below = below_[bits >> kBucketShift];
    if (below == kSearch) return bySearch(linear);
    return std::uint8_t(below + (below < 255 && linear >= thresholds_[below] ? 1 : 0));
  }
  // The same byte by the search through all thresholds, for comparison.
  std::uint8_t bySearch(float linear) const;

 private:
  static constexpr std::uint32_t kOne = 0x3F800000u;  // the bits of 1.0f
  static constexpr int kBucketShift = 16;             // float bits dropped below a bucket's index
  static constexpr std::uint16_t kSearch = 0xFFFF;
  std::array<float, 255> thresholds_{};
  std::vector<std::uint16_t> below_;  // per bucket of values under 1: thresholds below it
};

}  // namespace TarvelHostTool
