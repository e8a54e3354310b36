// A picture the render draws: a frame fetched from After Effects or a placeholder card, its
// pixel block (TarvelPicture.h) with its width and height. Immutable once made and shared by
// reference: every tile of a frame draws straight from the one cached block, and the block goes
// back to free when the last reference to it goes, however the cache has changed meanwhile.
//
// Threads: any, any number at once; nothing changes after construction.
#pragma once

#include <tarvel/effect/TarvelPicture.h>

#include <cstdint>
#include <memory>
#include <utility>

class TarvelFrame {
 public:
  // Takes over `pixels`: width x height pixels.
  TarvelFrame(TarvelPixels pixels, std::int32_t width, std::int32_t height) noexcept
      : pixels_(std::move(pixels)), width_(width), height_(height) {}
  TarvelFrame(const TarvelFrame&) = delete;
  TarvelFrame& operator=(const TarvelFrame&) = delete;

  const float* pixels() const noexcept { return pixels_.get(); }
  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }

 private:
  const TarvelPixels pixels_;
  const std::int32_t width_;
  const std::int32_t height_;
};

using TarvelFrameRef = std::shared_ptr<const TarvelFrame>;

// The frame of `pixels`, or null when there are none. Throws std::bad_alloc when the frame's
// own record cannot be allocated (`pixels` is freed then).
inline TarvelFrameRef TarvelMakeFrame(TarvelPixels pixels, std::int32_t width,
                                      std::int32_t height) {
  if (!pixels) return nullptr;
  return std::make_shared<const TarvelFrame>(std::move(pixels), width, height);
}
