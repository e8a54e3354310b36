// Writing float RGBA pictures (premultiplied, top row first, no row padding) to files that
// people and other tools open: an 8-bit PNG preview and an OpenEXR float image.
#pragma once

#include <cstdint>
#include <string>

namespace ImageFiles {

// An 8-bit RGBA PNG: colour un-premultiplied, clamped to [0, 1] and rounded; NaN counts as 0.
// Returns false with a reason in `error` (when given).
[[nodiscard]] bool writePngPreview(const std::string& path, const float* rgba, int width,
                                   int height, std::string* error = nullptr);

// An OpenEXR image of 32-bit float R, G, B, A channels, premultiplied as EXR expects, with
// OpenEXR's lossless ZIP compression. `zipLevel` is zlib's level for it, 1 (fastest) to 9
// (smallest); 0 takes OpenEXR's default.
[[nodiscard]] bool writeExr(const std::string& path, const float* rgba, int width, int height,
                            std::string* error = nullptr, int zipLevel = 0);

// 8-bit RGBA (straight alpha) rows, top first, as a PNG.
[[nodiscard]] bool writePngRgba8(const std::string& path, const uint8_t* rgba, int width,
                                 int height, std::string* error = nullptr);

// Reads an 8-bit RGBA PNG back (for tests and contact sheets); false when it cannot.
[[nodiscard]] bool readPngRgba8(const std::string& path, std::string& pixels, int& width,
                                int& height, std::string* error = nullptr);

}  // namespace ImageFiles
