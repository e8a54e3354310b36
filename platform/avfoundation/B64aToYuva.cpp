/*
 * Converts a range of rows by handing each to one row converter, picked for this processor on
 * first use and kept. The portable converter also finishes the pixels left over when a vector
 * converter's step does not divide the width.
 */
#include "B64aToYuva.h"

#include "B64aCoefficients.h"

namespace {

std::uint32_t loadBigEndian16(const std::byte* p) {
  return (std::uint32_t(p[0]) << 8) | std::uint32_t(p[1]);
}

}  // namespace

void convertB64aRowPortable(const std::byte* src, std::uint32_t width, const YuvaRow& row) {
  using b64a::kMatrix;
  using b64a::kOffset;
  for (std::uint32_t x = 0; x < width; ++x, src += 8) {
    const float r = float(loadBigEndian16(src + 2));
    const float g = float(loadBigEndian16(src + 4));
    const float b = float(loadBigEndian16(src + 6));
    // White (65535 in each channel) sums to about 940.5 and truncates to 940; black gives 64.5 and
    // so 64.
    row.y[x] = std::uint16_t(
        std::int32_t(kMatrix[0][0] * r + kMatrix[0][1] * g + kMatrix[0][2] * b + kOffset[0]));
    row.cb[x] = std::uint16_t(
        std::int32_t(kMatrix[1][0] * r + kMatrix[1][1] * g + kMatrix[1][2] * b + kOffset[1]));
    row.cr[x] = std::uint16_t(
        std::int32_t(kMatrix[2][0] * r + kMatrix[2][1] * g + kMatrix[2][2] * b + kOffset[2]));
    row.a[x] = b64a::alpha10(loadBigEndian16(src));
  }
}

B64aRowConverter chosenB64aRowConverter() {
  static const B64aRowConverter chosen = b64aRowConverterForTarget(Tarvel::Simd::bestTarget());
  return chosen;
}

void convertB64aRows(const std::byte* src, std::size_t srcBytesPerRow, std::uint32_t width,
                     std::uint32_t rowBegin, std::uint32_t rowEnd, const YuvaPlanes& planes) {
  const B64aRowConverter convert = chosenB64aRowConverter();
  for (std::uint32_t y = rowBegin; y < rowEnd; ++y) {
    // Rows count from the top of the picture, not from rowBegin; plane strides are in words, the
    // source's in bytes.
    const YuvaRow row{planes.base[0] + planes.stride[0] * y, planes.base[1] + planes.stride[1] * y,
                      planes.base[2] + planes.stride[2] * y, planes.base[3] + planes.stride[3] * y};
    convert(src + srcBytesPerRow * y, width, row);
  }
}
