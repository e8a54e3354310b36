/*
 * Turns each premultiplied float pixel into four straight-alpha bytes, passes the whole buffer to
 * libpng's simplified write API, and removes the file if writing or closing fails.
 */
#include "FloatRgbaPng.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace ImageIO {
namespace {

unsigned char toByte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  return static_cast<unsigned char>(std::lround(std::min(v, 1.0f) * 255.0f));
}

}  // namespace

bool writeFloatRgbaPng(const std::string& path, const float* pixels, std::size_t width, std::size_t height) {
  if (pixels == nullptr || width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    return false;
  std::vector<unsigned char> bytes(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    const float* p = pixels + 4 * i;
    const float a = p[3];
    // Colour 0.25 at alpha 0.5 becomes 0.5, stored as 128. Alpha that is zero, negative or NaN
    // gives black instead of a division.
    for (int c = 0; c < 3; ++c) bytes[4 * i + c] = toByte(a > 0.0f ? p[c] / a : 0.0f);
    bytes[4 * i + 3] = toByte(a);
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  const bool written = png_image_write_to_stdio(&image, file, 0, bytes.data(), 0, nullptr) != 0;
  // Closing flushes buffered data, so a full disk may show up only here.
  const bool closed = std::fclose(file) == 0;
  png_image_free(&image);
  if (written && closed) return true;
  std::remove(path.c_str());
  return false;
}

}  // namespace ImageIO
