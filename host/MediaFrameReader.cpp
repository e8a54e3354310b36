#include "MediaFrameReader.h"

#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/media/MediaSource.h>
#include <tarvel/surface/IOSurface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <vector>

namespace TarvelHost {
namespace {

// Linear Rec. 709 to Rec. 2020 primaries (ITU-R BT.2087), row major.
constexpr float kRec709To2020[9] = {0.6274f, 0.3293f, 0.0433f, 0.0691f, 0.9195f,
                                    0.0114f, 0.0164f, 0.0880f, 0.8956f};

// Straight colour c becomes c^kLinearPower: the inverse of the power 1 / 1.961 that the effect
// encodes its Send movies with.
constexpr double kLinearPower = 1.961;
constexpr std::size_t kLevels = 65536;

// Surfaces the reader keeps for reuse: the frame the pass holds, the one made ahead, the last
// one made (copied from for a picture held again) and one spare.
constexpr std::size_t kKeptSurfaces = 4;

// Rows converted by one worker at a time.
constexpr std::size_t kBandRows = 32;

// Colour is taken at 16-bit levels (n / 65535), so a table of the 65536 powers converts it
// without a pow per channel and pixel.
const std::array<float, kLevels>& linearLevels() {
  static const std::array<float, kLevels> table = [] {
    std::array<float, kLevels> levels{};
    for (std::size_t n = 0; n < kLevels; ++n) {
      levels[n] = static_cast<float>(std::pow(static_cast<double>(n) / 65535.0, kLinearPower));
    }
    return levels;
  }();
  return table;
}

float linear(const std::array<float, kLevels>& levels, float straight) {
  // Rounded half up, as lround: x * 65535 + 0.5 is exact in float below 65536.
  const float scaled = std::clamp(straight, 0.0f, 1.0f) * 65535.0f + 0.5f;
  return levels[static_cast<std::size_t>(scaled)];
}

// Surface row r holds the picture's row r from the top (top-left) or from the bottom.
std::size_t fileRowOf(std::size_t surfaceRow, std::size_t height, FxImageOrigin origin) {
  return origin == kFxImageOrigin_BottomLeft ? height - 1 - surfaceRow : surfaceRow;
}

void convertRow(const float* in, float* out, std::size_t floats, bool wide) {
  const std::array<float, kLevels>& levels = linearLevels();
  for (std::size_t i = 0; i < floats; i += 4) {
    const float alpha = in[i + 3];
    float rgb[3] = {linear(levels, in[i + 0]), linear(levels, in[i + 1]),
                    linear(levels, in[i + 2])};
    if (wide) {
      const float narrow[3] = {rgb[0], rgb[1], rgb[2]};
      for (int c = 0; c < 3; ++c) {
        rgb[c] = kRec709To2020[c * 3] * narrow[0] + kRec709To2020[c * 3 + 1] * narrow[1] +
                 kRec709To2020[c * 3 + 2] * narrow[2];
      }
    }
    out[i + 0] = rgb[0] * alpha;
    out[i + 1] = rgb[1] * alpha;
    out[i + 2] = rgb[2] * alpha;
    out[i + 3] = alpha;
  }
}

// Runs body(firstRow, endRow) over `rows` rows in bands on the shared workers.
template <typename Body>
void forEachBand(std::size_t rows, const Body& body) {
  const std::size_t bands = (rows + kBandRows - 1) / kBandRows;
  Dispatch::apply(bands, [&](std::size_t band) {
    body(band * kBandRows, std::min(rows, (band + 1) * kBandRows));
  });
}

}  // namespace

// The file and the last frame made of it; used on the reader thread only.
class MediaFrameReader::Decoder {
 public:
  explicit Decoder(MediaFrameFormat format) : format_(std::move(format)) {}

  Made make(int64_t index) {
    Made made;
    made.index = index;
    if (!opened_) {
      opened_ = true;
      media_ =
          Media::MediaSource::open(format_.path, &made.why, Media::MediaSource::Reading::InOrder);
      if (media_) {
        media_->setRowRunner([](int rows, const Media::RowBody& body) {
          forEachBand(static_cast<std::size_t>(rows), [&](std::size_t first, std::size_t end) {
            body(static_cast<int>(first), static_cast<int>(end));
          });
        });
      }
    }
    if (!media_) return made;  // it did not open; said once
    if (!media_->moveTo(index, format_.rateNum, format_.rateDen, &made.why)) return made;
    std::shared_ptr<IOSurface> surface = freeSurface();
    if (!surface || surface->lock(0) != kIOReturnSuccess) {
      made.why = "cannot make a " + std::to_string(format_.width) + "x" +
                 std::to_string(format_.height) + " frame surface";
      return made;
    }
    const bool converted = media_->heldPicture() == lastPicture_ && last_
                               ? copyLast(*surface)
                               : convert(*surface, &made.why);
    (void)surface->unlock(0);
    if (!converted) return made;
    lastPicture_ = media_->heldPicture();
    last_ = surface;
    made.surface = std::move(surface);
    return made;
  }

 private:
  // A surface for the next frame: one of the reader's own that nobody holds any more (the
  // effect has let its frame go), as an editor's render pipeline reuses its buffers, or a new
  // one; the pages of a new 1080p frame cost more to fault in than to fill.
  std::shared_ptr<IOSurface> freeSurface() {
    for (const std::shared_ptr<IOSurface>& surface : surfaces_) {
      if (surface.use_count() == 1) return surface;
    }
    auto surface = IOSurface::create({.width = static_cast<uint32_t>(format_.width),
                                      .height = static_cast<uint32_t>(format_.height),
                                      .pixelFormat = kCVPixelFormatType_128RGBAFloat});
    if (surface && surfaces_.size() < kKeptSurfaces) surfaces_.push_back(surface);
    return surface;
  }

  bool convert(IOSurface& surface, std::string* why) {
    const std::size_t rows = static_cast<std::size_t>(format_.height);
    const std::size_t rowFloats = static_cast<std::size_t>(format_.width) * 4;
    decoded_.resize(rows * rowFloats);
    if (!media_->convertHeld(format_.width, format_.height, decoded_.data(), why,
                             Media::DecodedAlpha::Straight)) {
      return false;
    }
    auto* base = static_cast<std::byte*>(surface.baseAddress());
    const std::size_t stride = surface.bytesPerRow();
    forEachBand(rows, [&](std::size_t first, std::size_t end) {
      for (std::size_t r = first; r < end; ++r) {
        convertRow(decoded_.data() + fileRowOf(r, rows, format_.origin) * rowFloats,
                   reinterpret_cast<float*>(base + r * stride), rowFloats, format_.wide);
      }
    });
    return true;
  }

  // The frames of one picture are the same: the last one's rows, copied.
  bool copyLast(IOSurface& surface) {
    if (last_->lock(kIOSurfaceLockReadOnly) != kIOReturnSuccess) return false;
    const auto* from = static_cast<const std::byte*>(last_->baseAddress());
    auto* to = static_cast<std::byte*>(surface.baseAddress());
    const std::size_t rowBytes = static_cast<std::size_t>(format_.width) * 16;
    forEachBand(static_cast<std::size_t>(format_.height), [&](std::size_t first, std::size_t end) {
      for (std::size_t r = first; r < end; ++r) {
        std::memcpy(to + r * surface.bytesPerRow(), from + r * last_->bytesPerRow(), rowBytes);
      }
    });
    (void)last_->unlock(kIOSurfaceLockReadOnly);
    return true;
  }

  const MediaFrameFormat format_;
  std::unique_ptr<Media::MediaSource> media_;
  bool opened_ = false;  // tried already, whatever came of it
  std::vector<float> decoded_;
  uint64_t lastPicture_ = 0;
  std::shared_ptr<IOSurface> last_;
  std::vector<std::shared_ptr<IOSurface>> surfaces_;
};

MediaFrameReader::MediaFrameReader(MediaFrameFormat format)
    : decoder_(std::make_unique<Decoder>(std::move(format))), reader_([this] { read(); }) {}

MediaFrameReader::~MediaFrameReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

std::shared_ptr<IOSurface> MediaFrameReader::frame(int64_t index, int64_t nextIndex,
                                                   std::string* why) {
  std::unique_lock lock(mutex_);
  const bool coming = (made_ && made_->index == index) || making_ == index || wanted_ == index;
  if (!coming) {
    made_.reset();
    wanted_ = index;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return made_ && made_->index == index; });
  Made made = std::move(*made_);
  made_.reset();
  wanted_ = nextIndex;
  changed_.notify_all();
  lock.unlock();
  if (!made.surface && why != nullptr) *why = std::move(made.why);
  return std::move(made.surface);
}

void MediaFrameReader::prepare(int64_t index) {
  std::lock_guard lock(mutex_);
  if (made_ || making_ || wanted_) return;
  wanted_ = index;
  changed_.notify_all();
}

void MediaFrameReader::read() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || wanted_.has_value(); });
    if (stopping_) return;
    const int64_t index = *wanted_;
    making_ = index;
    wanted_.reset();
    lock.unlock();
    Made made;
    made.index = index;
    try {
      made = decoder_->make(index);
    } catch (const std::exception& e) {
      made.why = std::string("the frame cannot be made: ") + e.what();
    }
    lock.lock();
    making_.reset();
    // A frame asked for meanwhile in its place is made next; this one is dropped.
    if (!wanted_) made_ = std::move(made);
    changed_.notify_all();
  }
}

}  // namespace TarvelHost
