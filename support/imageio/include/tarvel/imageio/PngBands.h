// A fast writer of 8-bit RGBA PNG files for big pictures: every row carries the same filter (Up:
// each byte less the byte above it) and the rows are compressed in bands at once, each band a
// run of deflate blocks of its own at the fastest level, joined into the one zlib stream that
// PNG asks for. Any PNG reader decodes the file to exactly the pixels given. The file holds the
// chunks writePngRgba8 writes (IHDR, sRGB, IDAT, IEND); only the compressed bytes differ.
//
// Threads: `parallel` runs the band jobs, on whatever threads it has; each job touches only its
// own band. Everything else runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ImageFiles {

// Runs job(i) for every i in [0, count) and returns when all have run.
using ParallelFor =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// Rows run one after another on the calling thread.
void serialFor(std::size_t count, const std::function<void(std::size_t)>& job);

// 8-bit RGBA (straight alpha) rows, top first, as a PNG. Returns false with a reason in `error`
// (when given).
[[nodiscard]] bool writePngRgba8InBands(const std::string& path, const std::uint8_t* rgba,
                                        int width, int height, const ParallelFor& parallel,
                                        std::string* error = nullptr);

}  // namespace ImageFiles
