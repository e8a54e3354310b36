// The pixel blocks of the render's pictures: width x height pixels of four 32-bit floats (R, G,
// B, A, premultiplied), rows from the top, no padding. They come from malloc (the link client
// and the slate hand out such blocks), so they go back with free.
#pragma once

#include <tarvel/link/TarvelLinkBlock.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Bytes of one pixel: four 32-bit floats.
inline constexpr std::size_t kTarvelPixelBytes = 4 * sizeof(float);

using TarvelPixels = TarvelLinkBlock<float>;
