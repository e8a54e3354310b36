/*
 * Writes a ProRes 4444 QuickTime movie from frames that a callback paints as premultiplied float
 * RGBA. writeProResMovie() sets up writer, input and pixel buffer adaptor in that order, then for
 * each frame calls `fill`, waits until the encoder has room, converts the pixels with storeFrame()
 * and appends them with an exact rational time. It blocks until the writer has finished the file,
 * and a failure after writing has started removes the partial movie.
 */
#include <tarvel/aeside/ProResWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/avfoundation/AVMediaFormat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace aeside {
namespace {

// A straight colour value quantised to 16 bits as the sample movies always were: no transfer
// curve, clamped to [0, 1], rounded half away from zero.
std::uint16_t quantise(float v) {
  // For example 0.5 becomes 32767.5 and is stored as 32768, while 1.2 is clamped and stored as
  // 65535.
  return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
}

// Written byte by byte so the result does not depend on the machine's byte order: 0x1234 is stored
// as 0x12, 0x34.
void storeBigEndian(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

// One premultiplied RGBA float frame into a b64a buffer (A, R, G, B big-endian, straight).
bool storeFrame(const std::vector<float>& pixels, int width, int height, CVPixelBuffer& buffer) {
  // The base address may be used only while the buffer is locked.
  if (buffer.lockBaseAddress(0) != kCVReturnSuccess) return false;
  auto* base = static_cast<std::uint8_t*>(buffer.baseAddress());
  for (int y = 0; y < height; ++y) {
    // Rows start bytesPerRow() apart, which can be more than width * 8 when the buffer pads its
    // rows; the source rows are packed.
    std::uint8_t* out = base + static_cast<std::size_t>(buffer.bytesPerRow()) * y;
    const float* p = pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, p += 4, out += 8) {
      // The movie holds straight colour: undo the premultiplication.
      const float a = std::clamp(p[3], 0.0f, 1.0f);
      // A fully transparent pixel has no colour to recover, so it is stored as black instead of
      // dividing by zero. With alpha 0.5 and red 0.25, k is 2 and the straight red is 0.5.
      const float k = a > 0 ? 1.0f / a : 0.0f;
      storeBigEndian(out, quantise(a));
      storeBigEndian(out + 2, quantise(p[0] * k));
      storeBigEndian(out + 4, quantise(p[1] * k));
      storeBigEndian(out + 6, quantise(p[2] * k));
    }
  }
  return buffer.unlockBaseAddress(0) == kCVReturnSuccess;
}

// The writer's own error says more, but it may have none, and then the caller's text is used.
std::string reasonOf(const AVAssetWriter& writer, const std::string& otherwise) {
  const NSErrorRef error = writer.error();
  return error ? error->localizedDescription : otherwise;
}

}  // namespace

// `fill` gets width * height * 4 floats, top-down in the order storeFrame() reads them, for index
// 0 to frames - 1. It runs on the calling thread.
bool writeProResMovie(const ProResMovieSpec& spec,
                      const std::function<void(int index, float* pixels)>& fill,
                      std::string* error) {
  std::string created;  // the file once this call made it, removed again on a failure
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "movie " + spec.path + ": " + why;
    if (!created.empty()) {
      std::error_code ignored;
      std::filesystem::remove(created, ignored);
    }
    return false;
  };
  if (spec.width < 1 || spec.height < 1 || spec.rateNum < 1 || spec.rateDen < 1 ||
      spec.frames < 1) {
    return fail("size, rate and frame count must be positive");
  }
  // A movie written again replaces the one before (the movie writer never writes over a file).
  std::error_code ec;
  const std::string path = std::filesystem::absolute(spec.path, ec).string();
  if (ec) return fail("no full path: " + ec.message());
  if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);

  NSErrorRef made;
  const auto writer = AVAssetWriter::assetWriterWithURL(path, AVFileTypeQuickTimeMovie, &made);
  if (!writer) return fail(made ? made->localizedDescription : "no movie writer");
  // ProRes 4444 is used because it carries the alpha channel that storeFrame() writes.
  const auto input = AVAssetWriterInput::assetWriterInputWithMediaType(
      AVMediaTypeVideo,
      {.codec = AVVideoCodecTypeAppleProRes4444,
       .width = spec.width,
       .height = spec.height,
       .colorProperties = {AVVideoColorPrimaries_ITU_R_709_2, AVVideoTransferFunction_ITU_R_709_2,
                           AVVideoYCbCrMatrix_ITU_R_709_2}});
  if (!input) return fail("no video input for that size");
  input->setExpectsMediaDataInRealTime(false);
  // The pixel format has to match storeFrame(): four 16-bit big-endian samples, alpha first, eight
  // bytes a pixel.
  const auto adaptor =
      AVAssetWriterInputPixelBufferAdaptor::assetWriterInputPixelBufferAdaptorWithAssetWriterInput(
          input, {.width = static_cast<std::uint32_t>(spec.width),
                  .height = static_cast<std::uint32_t>(spec.height),
                  .pixelFormat = kCVPixelFormatType_64ARGB});
  if (!adaptor || !writer->canAddInput(input)) return fail("no pixel buffer feed for that size");
  writer->addInput(input);
  if (!writer->startWriting()) return fail(reasonOf(*writer, "writing did not start"));
  // From here on fail() also deletes the file; before this point the call has made none.
  created = path;
  writer->startSessionAtSourceTime(kCMTimeZero);

  const auto pool = adaptor->pixelBufferPool();
  std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * 4);
  for (int index = 0; index < spec.frames; ++index) {
    // The array is reused, so pixels that `fill` leaves alone come out transparent instead of
    // showing the frame before.
    std::fill(pixels.begin(), pixels.end(), 0.0f);
    fill(index, pixels.data());
    // The encoder paces us: its queue takes a few frames at a time.
    while (!input->isReadyForMoreMediaData() && writer->status() == AVAssetWriterStatusWriting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::shared_ptr<CVPixelBuffer> buffer;
    if (!pool || pool->createPixelBuffer(&buffer) != kCVReturnSuccess ||
        !storeFrame(pixels, spec.width, spec.height, *buffer)) {
      return fail("no pixel buffer for frame " + std::to_string(index));
    }
    // The time is a whole number of rateDen / rateNum units, so no rounding builds up: at
    // 30000/1001 frame 2 starts at 2002/30000 s.
    const CMTime time = CMTimeMake(static_cast<CMTimeValue>(index) * spec.rateDen, spec.rateNum);
    if (!adaptor->appendPixelBuffer(buffer, time)) {
      return fail(reasonOf(*writer, "frame " + std::to_string(index) + " not appended"));
    }
  }
  input->markAsFinished();
  // The handler shares ownership of the promise, which keeps it alive until set_value() has
  // returned, even if this function has already moved on.
  auto finished = std::make_shared<std::promise<void>>();
  writer->finishWritingWithCompletionHandler([finished] { finished->set_value(); });
  finished->get_future().wait();
  // The handler tells only that finishing has ended; the status tells whether it worked.
  if (writer->status() != AVAssetWriterStatusCompleted) {
    return fail(reasonOf(*writer, "the movie was not finished"));
  }
  return true;
}

}  // namespace aeside
