// Writes a float RGBA picture (four floats a pixel, alpha premultiplied, rows from the top, the
// layout of frames and placeholder cards) as an 8-bit RGBA PNG for looking at: colour is
// un-premultiplied, clamped to [0, 1] and rounded; values are stored as they are (no transfer
// function applied), so sRGB-encoded pictures show as they would on screen.
// Threads: any thread; no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace ImageIO {

// False (and no file left behind) when the file cannot be written or the size is empty.
[[nodiscard]] bool writeFloatRgbaPng(const std::string& path, const float* pixels, std::size_t width,
                                     std::size_t height);

}  // namespace ImageIO
