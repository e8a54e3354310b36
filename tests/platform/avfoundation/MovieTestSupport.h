// What the movie writer's tests share: b64a pictures that show a fault (gradients, noise and
// transparent parts, no two neighbours alike), a writer set up as the effect sets it up, a
// reading of written movies through FFmpeg (ffprobe's JSON and libavcodec's decoded planes),
// and the process's open files and threads.
#pragma once

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace movietest {

// The size of the writer tests' movies.
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

// A picture as 16-bit values A, R, G, B per pixel, rows from the top.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> argb;

  const std::uint16_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return &argb[(std::size_t(y) * width + x) * 4];
  }
};

// Smooth colour ramps across and down, with noise on top, a transparent band (alpha 0 with
// colour still in it), an alpha ramp and an opaque part; `seed` varies the noise and shifts
// the ramps, so frames of one movie differ.
Picture variedPicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Stores `picture` into `buffer` (b64a of the same size) as big-endian words; false when the
// sizes differ or the buffer does not lock.
[[nodiscard]] bool storePicture(const Picture& picture, CVPixelBuffer& buffer);

// The writer, its input and its feed, set up as the effect sets them up: ProRes 4444 at the
// picture size, Rec. 709 colour tags, b64a source buffers, the session at zero.
struct WriterRig {
  std::shared_ptr<AVAssetWriter> writer;
  std::shared_ptr<AVAssetWriterInput> input;
  std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor;

  // Everything up to the start of writing, which is left to the caller; null members on failure.
  static WriterRig make(const std::string& path, std::uint32_t width, std::uint32_t height,
                        int encoderThreads = 1);
  // make, startWriting and the session at zero; false when writing did not start.
  [[nodiscard]] bool start(const std::string& path, std::uint32_t width, std::uint32_t height,
                           int encoderThreads = 1);

  // Waits (generously) until the input takes more or the writer has stopped writing, fills a buffer
  // of the pool with `picture` and appends it at `time`.
  [[nodiscard]] bool append(const Picture& picture, CMTime time);
  // markAsFinished, finish, and a wait for the handler; false when it did not come in time.
  [[nodiscard]] bool finish();
};

// Writes `frames` pictures (variedPicture with seeds 0, 1, ...) at 0, d, 2d, ...; the pictures
// written, or none when something failed (reported through the test).
std::vector<Picture> writeMovie(const std::string& path, std::uint32_t width, std::uint32_t height,
                                int frames, CMTime frameDuration, int encoderThreads = 1);

// ffprobe's answer about the movie at `path` (-show_streams -show_format -show_packets,
// counting frames), parsed; null on failure.
nlohmann::json probe(const std::string& path);

// A decoded frame: Y', Cb, Cr and alpha as the decoder gives them, at its bit depth.
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bits = 0;
  std::string pixelFormat;
  std::vector<std::uint16_t> planes[4];
};
// Every frame of the movie's video track, decoded by libavcodec; empty on failure.
std::vector<DecodedFrame> decodeMovie(const std::string& path);

// A pixel of a decoded frame back in R', G', B' and alpha from 0 to 1 (the Rec. 709 matrix at
// limited range, in double precision).
struct Rgba {
  double r, g, b, a;
};
Rgba decodedPixel(const DecodedFrame& frame, std::uint32_t x, std::uint32_t y);

// The process's open file descriptors and threads.
std::size_t openFdCount();
std::size_t threadCount();

}  // namespace movietest
