#include "AnalysisFrames.h"

#include <tarvel/host/HostPicture.h>
#include <tarvel/host/HostSurfaceTile.h>

#include <tarvel/media/MediaSource.h>
#include <tarvel/surface/IOSurface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace TarvelHost {
namespace {

// Linear Rec. 709 to Rec. 2020 primaries (ITU-R BT.2087), row major.
constexpr float kRec709To2020[9] = {0.6274f, 0.3293f, 0.0433f, 0.0691f, 0.9195f,
                                    0.0114f, 0.0164f, 0.0880f, 0.8956f};

// Straight colour c becomes c^kLinearPower: the inverse of the power 1 / 1.961 that the effect
// encodes its Send movies with.
constexpr double kLinearPower = 1.961;
constexpr std::size_t kLevels = 65536;

// The reader hands out 16-bit levels (n / 65535), so a table of the 65536 powers converts them
// exactly, without a pow per channel and pixel.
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
  const long level = std::lround(std::clamp(straight, 0.0f, 1.0f) * 65535.0f);
  return levels[static_cast<std::size_t>(level)];
}

// Surface row r holds the picture's row r from the top (top-left) or from the bottom.
std::size_t pictureRow(std::size_t surfaceRow, std::size_t height, FxImageOrigin origin) {
  return origin == kFxImageOrigin_BottomLeft ? height - 1 - surfaceRow : surfaceRow;
}

std::shared_ptr<IOSurface> newFrameSurface(int32_t width, int32_t height) {
  return IOSurface::create({.width = static_cast<uint32_t>(width),
                            .height = static_cast<uint32_t>(height),
                            .pixelFormat = kCVPixelFormatType_128RGBAFloat});
}

}  // namespace

AnalysisFrames::AnalysisFrames(const ClipSettings& settings, bool wide)
    : settings_(settings), wide_(wide), deviceRegistryID_(defaultDeviceRegistryID()) {}

AnalysisFrames::~AnalysisFrames() = default;

std::shared_ptr<FxImageTile> AnalysisFrames::frame(const ClipFrameRequest& request) {
  if (!settings_.sourceFile.empty()) return fileFrame(request);
  // A picture source's tiles go to the effect as it made them, whatever their format.
  if (settings_.pictures) return settings_.pictures(request);
  return pictureFrame(request);
}

std::shared_ptr<FxImageTile> AnalysisFrames::fail(std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
  return nullptr;
}

std::shared_ptr<FxImageTile> AnalysisFrames::fileFrame(const ClipFrameRequest& request) {
  const int32_t width = settings_.pictureWidth;
  const int32_t height = settings_.pictureHeight;
  if (width < 1 || height < 1) return fail("the clip's picture size is empty");
  if (!mediaOpened_) {
    mediaOpened_ = true;
    std::string reason;
    media_ = Media::MediaSource::open(settings_.sourceFile, &reason);
    if (!media_) return fail(reason);
  }
  if (!media_) return nullptr;  // it did not open; said once

  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  decoded_.resize(pixels * 4);
  const ClipTiming& timing = settings_.timing;
  std::string reason;
  if (!media_->decode(timing.frameIndexAt(request.inputTime),
                      static_cast<uint32_t>(timing.fpsNumerator),
                      static_cast<uint32_t>(timing.fpsDenominator), width, height, decoded_.data(),
                      &reason, Media::DecodedAlpha::Straight)) {
    return fail(reason);
  }
  auto surface = newFrameSurface(width, height);
  if (!surface || surface->lock(0) != kIOReturnSuccess) {
    return fail("cannot make a " + std::to_string(width) + "x" + std::to_string(height) +
                " frame surface");
  }
  const std::array<float, kLevels>& levels = linearLevels();
  auto* base = static_cast<std::byte*>(surface->baseAddress());
  const std::size_t rows = static_cast<std::size_t>(height);
  const std::size_t rowFloats = static_cast<std::size_t>(width) * 4;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = decoded_.data() + pictureRow(r, rows, settings_.analysisOrigin) * rowFloats;
    auto* out = reinterpret_cast<float*>(base + r * surface->bytesPerRow());
    for (std::size_t i = 0; i < rowFloats; i += 4) {
      const float alpha = in[i + 3];
      float rgb[3] = {linear(levels, in[i + 0]), linear(levels, in[i + 1]),
                      linear(levels, in[i + 2])};
      if (wide_) {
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
  (void)surface->unlock(0);
  const FxRect bounds{0, 0, width, height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID_,
                                           request.inputTime, settings_.analysisOrigin);
}

std::shared_ptr<FxImageTile> AnalysisFrames::pictureFrame(const ClipFrameRequest& request) {
  const HostPicture picture =
      makeTestPicture(settings_.pictureWidth, settings_.pictureHeight, request.frameIndex);
  if (picture.width < 1 || picture.height < 1) return fail("the clip's picture size is empty");
  auto surface = newFrameSurface(picture.width, picture.height);
  if (!surface || surface->lock(0) != kIOReturnSuccess) {
    return fail("cannot make a " + std::to_string(picture.width) + "x" +
                std::to_string(picture.height) + " frame surface");
  }
  auto* base = static_cast<std::byte*>(surface->baseAddress());
  const std::size_t rows = static_cast<std::size_t>(picture.height);
  const std::size_t rowFloats = static_cast<std::size_t>(picture.width) * 4;
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(picture.rgba.data() + pictureRow(r, rows, settings_.analysisOrigin) * rowFloats,
                rowFloats, reinterpret_cast<float*>(base + r * surface->bytesPerRow()));
  }
  (void)surface->unlock(0);
  const FxRect bounds{0, 0, picture.width, picture.height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID_,
                                           request.inputTime, settings_.analysisOrigin);
}

}  // namespace TarvelHost
