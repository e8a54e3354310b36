/*
 * Carries pictures through a full round trip for the tests: synthesised from a seed, written as
 * big-endian 64-bit pixels through the writer, then decoded again to planes and turned back into
 * R'G'B'A. WriterRig's calls must run in order: make or start, then append for each frame with
 * rising times, then finish. writeMovie runs that whole sequence and hands back its source
 * pictures, so a test can compare them with what decodeMovie and decodedPixel give. Writing needs
 * a live writer, while probe and decodeMovie need only the path of a finished file.
 */
#include "MovieTestSupport.h"

#include "ToolRun.h"

#include <tarvel/avfoundation/AVMediaFormat.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

namespace movietest {
namespace {

// The SplitMix64 mixing step. It is reversible, so different inputs never share an output, and
// inputs that differ in one bit give unrelated noise. It keeps no state, so a picture depends on
// its seed alone.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A ramp plus jitter can fall below 0 or pass 65535; a plain cast would wrap and turn near-black
// into near-white.
std::uint16_t clamp16(std::int64_t v) {
  return std::uint16_t(std::clamp<std::int64_t>(v, 0, 65535));
}

// Skips "." and "..", along with other names that start with a dot. A folder that cannot be opened
// counts as 0.
std::size_t entriesIn(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace

Picture variedPicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Picture picture{width, height, std::vector<std::uint16_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Seed, row and column take separate bit ranges, so no two pixels share a noise input while
      // x and y stay below 2^20 and the seed below 2^24.
      const std::uint64_t noise = mix((std::uint64_t(seed) << 40) ^ (std::uint64_t(y) << 20) ^ x);
      // Twelve bits of the noise, centred: -2048 to 2047. The shifts 0, 12 and 24 give each colour
      // channel bits of its own.
      auto jitter = [&](int shift) { return std::int64_t((noise >> shift) & 0xFFF) - 0x800; };
      // The seed moves the ramp's start. At width 64, x = 0 gives 0 for seed 0 and 5 * 65535 / 69
      // = 4748 for seed 1.
      const std::int64_t across = std::int64_t(x + seed * 5) * 65535 / (width + seed * 5);
      const std::int64_t down = std::int64_t(y) * 65535 / height;
      std::uint16_t* p = &picture.argb[(std::size_t(y) * width + x) * 4];
      p[1] = clamp16(across + jitter(0));
      p[2] = clamp16(down + jitter(12));
      p[3] = clamp16((across + 65535 - down) / 2 + jitter(24));
      if (x < width / 4) {
        p[0] = 0;  // transparent, its colour kept
      } else if (x < width / 2) {
        // Alpha climbs over the second quarter: at width 64, x = 16 gives 0 and x = 31 gives 15 *
        // 65535 / 17 = 57825. Adding y makes the rows differ too.
        p[0] = clamp16(std::int64_t(x - width / 4) * 65535 / (width / 4 + 1) + y);
      } else if (y < height / 2) {
        p[0] = 65535;
      } else {
        // The top 16 bits, which no jitter uses, so this alpha does not follow the colour noise.
        p[0] = std::uint16_t(noise >> 48);
      }
    }
  }
  return picture;
}

bool storePicture(const Picture& picture, CVPixelBuffer& buffer) {
  // The lock comes last in the chain, so a size mismatch returns with nothing to unlock.
  if (buffer.width() != picture.width || buffer.height() != picture.height ||
      buffer.lockBaseAddress(0) != kCVReturnSuccess) {
    return false;
  }
  auto* base = static_cast<std::uint8_t*>(buffer.baseAddress());
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Rows are stepped by the buffer's own stride, which may be longer than width * 8 bytes.
    std::uint8_t* row = base + std::size_t(buffer.bytesPerRow()) * y;
    const std::uint16_t* values = picture.pixel(0, y);
    for (std::size_t i = 0; i < std::size_t(picture.width) * 4; ++i) {
      // High byte first whatever the host's byte order: 0x1234 is stored as 0x12, 0x34.
      row[2 * i] = std::uint8_t(values[i] >> 8);
      row[2 * i + 1] = std::uint8_t(values[i]);
    }
  }
  return buffer.unlockBaseAddress(0) == kCVReturnSuccess;
}

WriterRig WriterRig::make(const std::string& path, std::uint32_t width, std::uint32_t height,
                          int encoderThreads) {
  WriterRig rig;
  NSErrorRef error;
  rig.writer = AVAssetWriter::assetWriterWithURL(path, AVFileTypeQuickTimeMovie, &error);
  // An early return leaves the later members null, which is how callers tell that the set-up
  // stopped.
  if (!rig.writer) return rig;
  rig.writer->setEncoderThreadCount(encoderThreads);
  AVVideoOutputSettings settings{
      .codec = AVVideoCodecTypeAppleProRes4444,
      .width = width,
      .height = height,
      .colorProperties = {AVVideoColorPrimaries_ITU_R_709_2, AVVideoTransferFunction_ITU_R_709_2,
                          AVVideoYCbCrMatrix_ITU_R_709_2}};
  rig.input = AVAssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, settings);
  if (!rig.input) return rig;
  rig.input->setExpectsMediaDataInRealTime(false);
  rig.adaptor =
      AVAssetWriterInputPixelBufferAdaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
          rig.input, {.width = width, .height = height, .pixelFormat = kCVPixelFormatType_64ARGB});
  if (rig.adaptor && rig.writer->canAddInput(rig.input)) rig.writer->addInput(rig.input);
  return rig;
}

bool WriterRig::start(const std::string& path, std::uint32_t width, std::uint32_t height,
                      int encoderThreads) {
  *this = make(path, width, height, encoderThreads);
  // The null checks must come before startWriting. After a refusal the members stay set, so the
  // caller can still read the writer's error.
  if (!writer || !input || !adaptor || !writer->startWriting()) return false;
  writer->startSessionAtSourceTime(kCMTimeZero);
  return true;
}

bool WriterRig::append(const Picture& picture, CMTime time) {
  // A writer that failed is never ready again: no need to wait for it.
  if (!Tarvel::Testing::waitUntil([&] {
        return input->isReadyForMoreMediaData() || writer->status() != AVAssetWriterStatusWriting;
      })) {
    return false;
  }
  const auto pool = adaptor->pixelBufferPool();
  std::shared_ptr<CVPixelBuffer> buffer;
  if (!pool || pool->createPixelBuffer(&buffer) != kCVReturnSuccess) return false;
  // A picture that could not be stored is never appended.
  return storePicture(picture, *buffer) && adaptor->appendPixelBuffer(buffer, time);
}

// True means only that the handler ran, which it also does for a failed writer; whether the movie
// is good must be read from the status.
bool WriterRig::finish() {
  input->markAsFinished();
  // The handler shares ownership of the promise, so a call that comes after the wait has given up
  // still finds it alive.
  auto done = std::make_shared<std::promise<void>>();
  writer->finishWritingWithCompletionHandler([done] { done->set_value(); });
  return done->get_future().wait_for(Tarvel::Testing::kFaultDeadline) == std::future_status::ready;
}

std::vector<Picture> writeMovie(const std::string& path, std::uint32_t width, std::uint32_t height,
                                int frames, CMTime frameDuration, int encoderThreads) {
  WriterRig rig;
  if (!rig.start(path, width, height, encoderThreads)) {
    ADD_FAILURE() << "writing did not start: " << (rig.writer ? rig.writer->error() : nullptr);
    return {};
  }
  std::vector<Picture> pictures;
  for (int n = 0; n < frames; ++n) {
    pictures.push_back(variedPicture(width, height, std::uint32_t(n)));
    // Each time is multiplied out from the frame number: with a duration of 1/24, frame 3 lands at
    // 3/24.
    if (!rig.append(pictures.back(), CMTimeMultiply(frameDuration, n))) {
      ADD_FAILURE() << "frame " << n << " not appended: " << rig.writer->error();
      return {};
    }
  }
  if (!rig.finish() || rig.writer->status() != AVAssetWriterStatusCompleted) {
    ADD_FAILURE() << "the movie was not finished: " << rig.writer->error();
    return {};
  }
  return pictures;
}

nlohmann::json probe(const std::string& path) {
  const Tarvel::Testing::TempDir scratch("tarvel-probe");
  const ToolRun run = runShell(
      "ffprobe -v error -print_format json -count_frames -show_streams -show_format "
      "-show_packets " +
          shellQuoted(path),
      scratch.path().string());
  if (run.exitCode != 0) {
    ADD_FAILURE() << "ffprobe failed on " << path << ": " << run.err;
    return nullptr;
  }
  // Parsing does not throw here: output that is not JSON gives a discarded value, for which
  // is_object() is false.
  return nlohmann::json::parse(run.out, nullptr, false);
}

std::vector<DecodedFrame> decodeMovie(const std::string& path) {
  std::vector<DecodedFrame> frames;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return frames;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const AVCodec* decoder = nullptr;
  const int stream = avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0)
                         : -1;
  if (stream >= 0 && decoder != nullptr && (codec = avcodec_alloc_context3(decoder)) != nullptr &&
      avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) >= 0 &&
      avcodec_open2(codec, decoder, nullptr) >= 0) {
    auto take = [&] {
      // One packet need not give exactly one frame, so this drains until the decoder wants more
      // input or has ended.
      while (avcodec_receive_frame(codec, frame) >= 0) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
        DecodedFrame out;
        out.width = std::uint32_t(frame->width);
        out.height = std::uint32_t(frame->height);
        out.bits = desc->comp[0].depth;
        out.pixelFormat = desc->name;
        const int planes = desc->nb_components;
        // Takes each component from a plane of its own, at full picture size with two bytes per
        // sample, as in planar 4:4:4 above 8 bits. Without alpha there are three components and
        // planes[3] stays empty.
        for (int p = 0; p < planes && p < 4; ++p) {
          out.planes[p].resize(std::size_t(out.width) * out.height);
          for (std::uint32_t y = 0; y < out.height; ++y) {
            // Copied row by row because linesize may include padding; the copy in planes is packed
            // at exactly width samples per row.
            std::memcpy(&out.planes[p][std::size_t(y) * out.width],
                        frame->data[p] + std::ptrdiff_t(y) * frame->linesize[p], out.width * 2);
          }
        }
        frames.push_back(std::move(out));
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) take();
      av_packet_unref(packet);
    }
    // A null packet starts the flush: frames the decoder still holds back come out only now, and
    // without it the last ones could be lost.
    if (avcodec_send_packet(codec, nullptr) >= 0) take();
  }
  // Each path after a successful open ends here; these calls accept pointers that are still null,
  // such as a codec never allocated.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return frames;
}

Rgba decodedPixel(const DecodedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = std::size_t(y) * frame.width + x;
  // Scales codes to 8-bit units: at 12 bits the step is 16, so luma 3760 becomes 235 and then (235
  // - 16) / 219 = 1.0. Needs at least 8 bits.
  const double step = double(1 << (frame.bits - 8));
  const double luma = (frame.planes[0][i] / step - 16.0) / 219.0;
  const double cb = (frame.planes[1][i] / step - 128.0) / 224.0;
  const double cr = (frame.planes[2][i] / step - 128.0) / 224.0;
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
  const double r = luma + 2 * (1 - kr) * cr;
  const double b = luma + 2 * (1 - kb) * cb;
  // Green has no difference signal of its own; it is what remains of luma once the weighted red
  // and blue are taken out. Results are not clamped, so they can fall slightly outside 0 to 1.
  const double g = (luma - kr * r - kb * b) / kg;
  // Alpha uses the full code range, unlike luma: 4095 at 12 bits is 1.0. A frame without an alpha
  // plane reads as opaque.
  const double a =
      frame.planes[3].empty() ? 1.0 : frame.planes[3][i] / double((1 << frame.bits) - 1);
  return {r, g, b, a};
}

// The count includes the descriptor opened to read the folder itself, so compare two counts rather
// than trusting one as absolute.
std::size_t openFdCount() { return entriesIn("/proc/self/fd"); }
std::size_t threadCount() { return entriesIn("/proc/self/task"); }

}  // namespace movietest
