// Puts the render's picture onto one destination tile: nearest-neighbour scaling of the whole
// picture onto the whole destination image (top row of the picture at the top of the image),
// of which the tile takes its part, followed by the colour conversion of TarvelColorConversion.
//
// Geometry: image bounds I and tile bounds T are y-up rectangles. Buffer row i is tile row
// y = T.bottom + i, so the buffer's first row is the tile's bottom row; it shows picture row
//   sy = PH * (I.top - y - 1) / IH   (counted from the picture's top),
// and buffer column j (x = T.left + j) shows picture column
//   sx = PW * (x - I.left) / IW,
// each product taken in 64 bits and each quotient truncated toward zero. Pixels whose sy or sx
// falls outside the picture are transparent black; so is the whole buffer when TH, IW or IH is
// below 1. Because every tile uses the same whole-image mapping, tiles meet without seams.
//
// Threads: any thread, any number at once; no state.
#pragma once

#include <tarvel/effect/TarvelColorConversion.h>

#include <tarvel/fxplug/FxRect.h>

#include <cstddef>
#include <cstdint>

// Fills `out` with T.width() x T.height() pixels of four floats (every pixel written). The
// picture is `pictureWidth` x `pictureHeight` pixels of four floats, rows from the top, no
// padding. False, with `out` untouched, only when the column map cannot be allocated.
[[nodiscard]] bool TarvelResampleTile(const float* picture, std::int32_t pictureWidth,
                                      std::int32_t pictureHeight, FxRect image, FxRect tile,
                                      const Tarvel::ColorConversion& conversion,
                                      float* out) noexcept;
