/*
 * Writes small PNGs with pixel values fixed by formula or constant, so a test can work out what to
 * expect.
 */
#include <tarvel/testing/TestImages.h>

#include <tarvel/imageio/ImageFiles.h>

#include <cstdint>
#include <vector>

namespace Tarvel::Testing {

bool writeGridPng(const std::filesystem::path& path, std::string* error) {
  std::vector<uint8_t> rgba(kGridWidth * kGridHeight * 4);
  for (int y = 0; y < kGridHeight; ++y) {
    for (int x = 0; x < kGridWidth; ++x) {
      uint8_t* p = rgba.data() + (y * kGridWidth + x) * 4;
      // Red grows with x and green with y, so a flip or shift shows; x = 1, y = 1 gives 26, 20,
      // 250, 235.
      p[0] = uint8_t(20 + x * 6);
      p[1] = uint8_t(10 + y * 10);
      p[2] = uint8_t(255 - x * 3 - y * 2);
      // The remainder is at most 95, which keeps alpha between 160 and 255.
      p[3] = uint8_t(255 - (x * 7 + y * 13) % 96);
    }
  }
  return ImageFiles::writePngRgba8(path.string(), rgba.data(), kGridWidth, kGridHeight, error);
}

bool writeDotPng(const std::filesystem::path& path, std::string* error) {
  const uint8_t rgba[4] = {200, 120, 40, 255};
  return ImageFiles::writePngRgba8(path.string(), rgba, 1, 1, error);
}

}  // namespace Tarvel::Testing
