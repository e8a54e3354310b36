// The picture a render draws: a private block of width x height pixels of four 32-bit floats
// (R, G, B, A, premultiplied), rows from the top, no padding; either a copy of the cached frame
// or a placeholder card. It comes from malloc (the link client and the slate hand out such
// blocks), so it goes back with free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Bytes of one pixel: four 32-bit floats.
inline constexpr std::size_t kTarvelPixelBytes = 4 * sizeof(float);

struct TarvelFreeDeleter {
  void operator()(float* pixels) const noexcept { std::free(pixels); }
};
using TarvelPixels = std::unique_ptr<float, TarvelFreeDeleter>;

struct TarvelPicture {
  TarvelPixels pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;

  explicit operator bool() const noexcept { return pixels != nullptr; }
};
