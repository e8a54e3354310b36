/*
 * Writes a rendered frame to disk as an image, a preview and optionally its raw bytes. Frames are
 * first widened to floats, which feed both the EXR and the preview; an 8-bit frame's own PNG is
 * made from its original bytes instead. writeFrameFiles runs the image and the preview side by
 * side and reports errors after both have ended, while writeFramePicture writes a single file
 * chosen by its ending. Failures reach the caller as RunFailure with the path in the message.
 */
#include "FrameFiles.h"

#include "FramePixels.h"
#include "HostArguments.h"
#include "PreviewEncoding.h"

#include <ImfThreading.h>
#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/dispatch/DispatchProcessorCount.h>
#include <tarvel/imageio/ImageFiles.h>
#include <tarvel/imageio/PngBands.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace TarvelHostTool {
namespace {

using TarvelHost::RenderFormat;

// The EXR's ZIP compression at zlib's fastest level: a third less work than OpenEXR's default
// for files about as small (the frames' halves widened to floats end in thirteen zero bits).
constexpr int kExrZipLevel = 1;

// The inverse of the Rec. 709 to Rec. 2020 matrix the effect applies (BT.2087 rounded to four
// decimals), so a Rec. 2020 destination previews in the primaries it came from.
constexpr float kRec2020To709[3][3] = {
    {1.660511f, -0.587711f, -0.072801f},
    {-0.124561f, 1.132961f, -0.008399f},
    {-0.018168f, -0.100561f, 1.118728f},
};

std::uint8_t alphaByte(float value) {
  // Written as a negated comparison so that NaN gives 0 too, and never reaches lround. In between,
  // 0.5 becomes 127.5 and rounds to 128.
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

void writeRaw(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                       &std::fclose);
  if (!file) throw RunFailure{"cannot create " + path + ": " + std::strerror(errno)};
  // The flush brings out errors in data still buffered, since the closing call in the unique_ptr's
  // deleter has its result dropped.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fflush(file.get()) != 0) {
    throw RunFailure{"cannot write " + path + ": " + std::strerror(errno)};
  }
}

// bgra8 destination values (premultiplied) as straight RGBA bytes.
std::vector<std::uint8_t> straightRgba8(const std::vector<std::uint8_t>& bgra) {
  std::vector<std::uint8_t> rgba(bgra.size());
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const unsigned a = bgra[i + 3];
    auto straight = [a](unsigned c) -> std::uint8_t {
      if (a == 0) return 0;
      // Adding a / 2 rounds to nearest: c = 64 with a = 128 gives (16320 + 64) / 128 = 128. The
      // min holds a colour larger than its alpha at 255, where the cast would otherwise wrap.
      return static_cast<std::uint8_t>(std::min(255u, (c * 255u + a / 2) / a));
    };
    // Red and blue trade places here, as the source order is B, G, R, A.
    rgba[i + 0] = straight(bgra[i + 2]);
    rgba[i + 1] = straight(bgra[i + 1]);
    rgba[i + 2] = straight(bgra[i + 0]);
    rgba[i + 3] = static_cast<std::uint8_t>(a);
  }
  return rgba;
}

void check(bool written, const std::string& path, const std::string& error) {
  if (!written) throw RunFailure{"cannot write " + path + (error.empty() ? "" : ": " + error)};
}

bool writePng(const std::string& path, const std::uint8_t* rgba, int width, int height,
              std::string* error) {
  // The PNG writer gets the worker pool as a callback: it names a number of jobs and
  // Dispatch::apply runs them.
  return ImageFiles::writePngRgba8InBands(
      path, rgba, width, height,
      [](std::size_t count, const std::function<void(std::size_t)>& job) {
        Dispatch::apply(count, job);
      },
      error);
}

}  // namespace

void prepareFrameFiles() {
  Imf::setGlobalThreadCount(int(std::max(1u, Dispatch::activeProcessorCount())));
}

std::string frameStem(std::int64_t frame) {
  char stem[32];
  // Four digits is a minimum width: 12 gives "frame-0012" and 12345 gives "frame-12345". The
  // longest 64-bit value still fits the buffer.
  std::snprintf(stem, sizeof stem, "frame-%04lld", static_cast<long long>(frame));
  return stem;
}

std::unique_ptr<std::uint8_t[]> previewPixels(const float* rgba, std::size_t pixels, bool rec2020) {
  // Built once, on the first call, and then shared read-only by the bands' threads.
  static const PreviewEncoding encode;
  // Not zero-filled: every byte is written below, by the thread of its band.
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(pixels * 4);
  auto convert = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * 4; i < end * 4; i += 4) {
      const float a = rgba[i + 3];
      // Colour stays black when alpha is zero, negative or NaN, as neither branch below is taken
      // then.
      float c[3] = {0.0f, 0.0f, 0.0f};
      if (a == 1.0f) {
        // Opaque: dividing by one would change nothing.
        for (int k = 0; k < 3; ++k) c[k] = rgba[i + std::size_t(k)];
      } else if (a > 0.0f) {
        for (int k = 0; k < 3; ++k) c[k] = rgba[i + std::size_t(k)] / a;
      }
      if (rec2020) {
        // The three inputs are copied first because the loop overwrites c while later rows still
        // need the old values.
        const float r = c[0], g = c[1], b = c[2];
        for (int k = 0; k < 3; ++k) {
          c[k] = kRec2020To709[k][0] * r + kRec2020To709[k][1] * g + kRec2020To709[k][2] * b;
        }
      }
      for (int k = 0; k < 3; ++k) out[i + std::size_t(k)] = encode(c[k]);
      out[i + 3] = alphaByte(a);
    }
  };
  // Bands on a few threads: a 4K frame has 8 million pixels.
  constexpr std::size_t kPixelsPerBand = 1u << 18;
  // A 1920 by 1080 frame has 2,073,600 pixels, which makes 7 bands of 262,144 or more if there are
  // that many processors. A smaller picture still gets one band.
  const std::size_t bands =
      std::clamp<std::size_t>(pixels / kPixelsPerBand, 1, Dispatch::activeProcessorCount());
  // Each band ends at the value where the next begins, and the last ends at `pixels`, so the
  // integer division leaves no gap or overlap.
  Dispatch::apply(bands,
                  [&](std::size_t b) { convert(pixels * b / bands, pixels * (b + 1) / bands); });
  return out;
}

std::vector<std::string> writeFrameFiles(const FrameFileOptions& options, std::int64_t frame,
                                         const TarvelHost::RenderedFrame& rendered) {
  const std::string base = options.folder + "/" + frameStem(frame);
  const FramePixels pixels = framePixels(rendered);
  const bool eightBit = rendered.format == RenderFormat::BGRA8Unorm;
  const std::string imagePath = base + (eightBit ? ".png" : ".exr");
  const std::string previewPath = base + "-preview.png";

  // The image and the preview are written at once: each compresses on its own.
  std::future<std::string> image = std::async(std::launch::async, [&]() -> std::string {
    // The task returns its write error as text, so an empty string stands for success. It uses the
    // locals above by reference, which must therefore outlive it.
    std::string error;
    const bool written = eightBit
                             ? writePng(imagePath, straightRgba8(rendered.bytes).data(),
                                        rendered.width, rendered.height, &error)
                             : ImageFiles::writeExr(imagePath, pixels.rgba.get(), rendered.width,
                                                    rendered.height, &error, kExrZipLevel);
    return written ? std::string()
                   : "cannot write " + imagePath + (error.empty() ? "" : ": " + error);
  });
  std::string previewError;
  const bool previewWritten =
      writePng(previewPath, previewPixels(pixels.rgba.get(), pixels.pixels, options.rec2020).get(),
               rendered.width, rendered.height, &previewError);
  // Waits for the image before looking at either result, so a failed preview does not cut the
  // image short. If both failed, the image's error is the one thrown.
  const std::string imageError = image.get();
  if (!imageError.empty()) throw RunFailure{imageError};
  check(previewWritten, previewPath, previewError);

  // The order is fixed as image, preview, then raw if asked for. The raw file is not started
  // unless the first two were written.
  std::vector<std::string> paths{imagePath, previewPath};
  if (options.raw) {
    const std::string path = base + ".raw";
    writeRaw(path, rendered.bytes);
    paths.push_back(path);
  }
  return paths;
}

void writeFramePicture(const std::string& path, const TarvelHost::RenderedFrame& rendered,
                       bool rec2020) {
  // Raw output leaves before the float conversion, which it has no use for.
  if (path.ends_with(".raw")) {
    writeRaw(path, rendered.bytes);
    return;
  }
  std::string error;
  const FramePixels pixels = framePixels(rendered);
  // An ending other than .raw or .exr gets the preview PNG, whatever it says. The temporary pixel
  // buffer lives until the end of this statement, so the pointer passed to writePng stays valid.
  const bool written =
      path.ends_with(".exr")
          ? ImageFiles::writeExr(path, pixels.rgba.get(), rendered.width, rendered.height, &error,
                                 kExrZipLevel)
          : writePng(path, previewPixels(pixels.rgba.get(), pixels.pixels, rec2020).get(),
                     rendered.width, rendered.height, &error);
  check(written, path, error);
}

}  // namespace TarvelHostTool
