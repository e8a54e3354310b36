// One frame of a Send's analysis pass: the host's floating-point frame converted into the
// movie's 16-bit pixels, straight into a pixel buffer of the feed's pool (which recycles
// buffers once the encoder is done with them), and appended at its place in the sequence.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/send/TarvelSendLimits.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/send/TarvelSendPixels.h>
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/avfoundation/AVAssetWriterInputPixelBufferAdaptor.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/surface/CVPixelBuffer.h>
#include <tarvel/surface/IOSurface.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace {

// The writer may hold the capture back this long, in steps, before the Send gives up on it.
constexpr int kReadyWaits = 4000;
constexpr auto kReadyWait = std::chrono::milliseconds(5);

// The conversion for a gamut: its kernel (instruction set, gamut) chosen once for the process,
// so that no pass and no pixel loop chooses again.
const Tarvel::SendPixelConversion& conversionFor(bool wide) {
  static const Tarvel::SendPixelConversion narrowConversion =
      Tarvel::SendPixelConversion::make(false);
  static const Tarvel::SendPixelConversion wideConversion = Tarvel::SendPixelConversion::make(true);
  return wide ? wideConversion : narrowConversion;
}

// Frame n of the sequence is presented at n frame durations.
CMTime presentationTime(CMTime frameDuration, uint32_t n) {
  constexpr uint32_t kMost = std::numeric_limits<int32_t>::max();
  if (n <= kMost) return CMTimeMultiply(frameDuration, static_cast<int32_t>(n));
  return CMTimeAdd(CMTimeMultiply(frameDuration, static_cast<int32_t>(kMost)),
                   CMTimeMultiply(frameDuration, static_cast<int32_t>(n - kMost)));
}

// A lock on the source surface for reading, released on every path out.
class SurfaceReadLock {
 public:
  explicit SurfaceReadLock(IOSurface& surface)
      : surface_(surface), locked_(surface.lock(kIOSurfaceLockReadOnly) == kIOReturnSuccess) {}
  ~SurfaceReadLock() {
    if (locked_) (void)surface_.unlock(kIOSurfaceLockReadOnly);
  }
  SurfaceReadLock(const SurfaceReadLock&) = delete;
  SurfaceReadLock& operator=(const SurfaceReadLock&) = delete;
  bool locked() const { return locked_; }
  void unlock() {
    if (locked_) (void)surface_.unlock(kIOSurfaceLockReadOnly);
    locked_ = false;
  }

 private:
  IOSurface& surface_;
  bool locked_;
};

// A lock on a pixel buffer for writing, released on every path out.
class BufferWriteLock {
 public:
  explicit BufferWriteLock(CVPixelBuffer& buffer)
      : buffer_(buffer), locked_(buffer.lockBaseAddress(0) == kCVReturnSuccess) {}
  ~BufferWriteLock() { unlock(); }
  BufferWriteLock(const BufferWriteLock&) = delete;
  BufferWriteLock& operator=(const BufferWriteLock&) = delete;
  bool locked() const { return locked_; }
  void unlock() {
    if (locked_) (void)buffer_.unlockBaseAddress(0);
    locked_ = false;
  }

 private:
  CVPixelBuffer& buffer_;
  bool locked_;
};

}  // namespace

bool TarvelFCPPlugIn::analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime,
                                   FxError* error) {
  // Out of memory: NO without an error object; the cleanup then reports the Send as failed.
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    // Set directly: the cleanup reports the Send as failed and the menu shows this text, or the
    // Send's first failure when it had one before.
    auto refuse = [this](const char* status) {
      tarvelKeepSendFailure(status);
      return false;
    };

    // A frame of a pass another instance began (one that has stopped): nothing here was set up
    // for it.
    if (!sendBegun()) {
      if (sendStatus() != kTarvelEffectStoppedText) {
        Log::systemLog("TARVELFCP send: %s", kTarvelEffectStoppedText);
      }
      return refuse(kTarvelEffectStoppedText);
    }
    const std::shared_ptr<IOSurface> surface = frame ? frame->ioSurface() : nullptr;
    if (!surface || surface->pixelFormat() != kCVPixelFormatType_128RGBAFloat) {
      refuse("unexpected frame format");
      Log::systemLog("TARVELFCP send: unexpected frame format surf=%p",
                     static_cast<const void*>(surface.get()));
      return false;
    }
    const uint64_t w = surface->width();
    const uint64_t h = surface->height();
    const std::size_t bytesPerRow = surface->bytesPerRow();

    if (!sendWriter()) {
      // Sides After Effects would refuse end the Send before a movie is made.
      if (const std::optional<std::string> refusal = TarvelSendSizeRefusal(w, h)) {
        if (sendStatus() != refusal) Log::systemLog("TARVELFCP send: %s", refusal->c_str());
        return refuse(refusal->c_str());
      }
      // The writer's reason follows the text, so that the user can act on it.
      FxError scratch;
      FxError* const reason = error != nullptr ? error : &scratch;
      if (!tarvelOpenWriterWidth(w, h, reason)) {
        const std::string why(reason->message.view());
        return refuse(why.empty() ? "cannot open the movie writer"
                                  : ("cannot open the movie writer: " + why).c_str());
      }
    }
    if (w != sendW() || h != sendH()) return refuse("frame size changed");

    const std::shared_ptr<AVAssetWriter> writer = sendWriter();
    const std::shared_ptr<AVAssetWriterInput> input = sendInput();
    const std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> adaptor = sendAdaptor();
    auto appendFailed = [&] {
      const NSErrorRef why = writer ? writer->error() : nullptr;
      refuse(why && !why->localizedDescription.empty()
                 ? ("movie append failed: " + why->localizedDescription).c_str()
                 : "movie append failed");
      Log::systemLog("TARVELFCP send: append failed %s", TarvelWriterErrorDescription(why).c_str());
      return false;
    };
    // A writer that has stopped writing (it failed, say, on a full disk) takes no frame ever
    // again: waiting 20 s for it on every frame left in the pass would hold the host for
    // hours, so such a frame fails at once, as its append would.
    auto stopped = [&] { return !writer || writer->status() != AVAssetWriterStatusWriting; };
    for (int i = 0; input && i < kReadyWaits && !input->isReadyForMoreMediaData() && !stopped();
         ++i) {
      std::this_thread::sleep_for(kReadyWait);
    }
    if (!input || !input->isReadyForMoreMediaData()) {
      if (input && stopped()) return appendFailed();
      return refuse("movie writer stalled");
    }

    const std::shared_ptr<CVPixelBufferPool> pool = adaptor ? adaptor->pixelBufferPool() : nullptr;
    std::shared_ptr<CVPixelBuffer> buffer;
    if (!pool || pool->createPixelBuffer(&buffer) != kCVReturnSuccess || !buffer) {
      return refuse("no pixel buffer");
    }

    const bool rowsFromTop = frame->imageOrigin() != kFxImageOrigin_BottomLeft;
    const Tarvel::SendPixelConversion& conversion = conversionFor(sendWide());
    const uint32_t n = sendFrames();
    {
      SurfaceReadLock source(*surface);
      BufferWriteLock target(*buffer);
      if (!source.locked()) return refuse("unexpected frame format");
      if (!target.locked()) return refuse("no pixel buffer");
      conversion.convertFrame(static_cast<const std::uint8_t*>(surface->baseAddress()), bytesPerRow,
                              rowsFromTop, static_cast<std::uint8_t*>(buffer->baseAddress()),
                              buffer->bytesPerRow(), w, h);
      target.unlock();
      source.unlock();
    }

    const bool appended =
        adaptor->appendPixelBuffer(buffer, presentationTime(sendFrameDuration(), n));
    buffer.reset();
    if (!appended) return appendFailed();
    setSendFrames(n + 1);
    return true;
  });
}
