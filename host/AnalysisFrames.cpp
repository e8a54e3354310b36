/*
 * Serves each frame request from one of three sources, tried in a fixed order: source file,
 * picture callback, test picture. File frames arrive as surfaces from a MediaFrameReader and test
 * pictures are copied row by row into a new surface; both are then wrapped in a HostSurfaceTile
 * that carries the request's input time. Failures on these two paths return null and go through
 * fail().
 */
#include "AnalysisFrames.h"
#include "MediaFrameReader.h"

#include <tarvel/host/HostPicture.h>
#include <tarvel/host/HostSurfaceTile.h>

#include <tarvel/surface/IOSurface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace TarvelHost {
namespace {

// Surface row r holds the picture's row r from the top (top-left) or from the bottom.
std::size_t pictureRow(std::size_t surfaceRow, std::size_t height, FxImageOrigin origin) {
  // For a bottom-left picture 4 rows high, surface row 0 takes picture row 3 and surface row 3
  // takes picture row 0.
  return origin == kFxImageOrigin_BottomLeft ? height - 1 - surfaceRow : surfaceRow;
}

std::shared_ptr<IOSurface> newFrameSurface(int32_t width, int32_t height) {
  return IOSurface::create({.width = static_cast<uint32_t>(width),
                            .height = static_cast<uint32_t>(height),
                            .pixelFormat = kCVPixelFormatType_128RGBAFloat});
}

}  // namespace

// Keeps a reference to the settings, not a copy, so the caller's ClipSettings must outlive this
// object.
AnalysisFrames::AnalysisFrames(const ClipSettings& settings, bool wide)
    : settings_(settings), wide_(wide), deviceRegistryID_(defaultDeviceRegistryID()) {
  // Leaves reader_ null. fileFrame() repeats the size test before it uses the reader, and frame()
  // does not go there without a source file.
  if (settings_.sourceFile.empty() || settings_.pictureWidth < 1 || settings_.pictureHeight < 1) {
    return;
  }
  const ClipTiming& timing = settings_.timing;
  reader_ = std::make_unique<MediaFrameReader>(
      MediaFrameFormat{.path = settings_.sourceFile,
                       .width = settings_.pictureWidth,
                       .height = settings_.pictureHeight,
                       .rateNum = static_cast<uint32_t>(timing.fpsNumerator),
                       .rateDen = static_cast<uint32_t>(timing.fpsDenominator),
                       .origin = settings_.analysisOrigin,
                       .wide = wide_});
  // A pass nearly always begins at the clip's start: the file opens and its first frame is
  // made while the effect sets the pass up.
  reader_->prepare(timing.frameIndexAt(kCMTimeZero));
}

// Defined here because the header only declares MediaFrameReader, and the unique_ptr needs the
// complete type to delete it.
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
  const ClipTiming& timing = settings_.timing;
  // The pass steps a frame of the timeline at a time.
  const int64_t next =
      timing.frameIndexAt(CMTimeAdd(request.inputTime, timing.frameDurationTime()));
  std::string reason;
  // The index one frame duration later goes along so that the reader knows which frame to expect
  // next.
  auto surface = reader_->frame(timing.frameIndexAt(request.inputTime), next, &reason);
  if (!surface) return fail(std::move(reason));
  const FxRect bounds{0, 0, width, height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID_,
                                           request.inputTime, settings_.analysisOrigin);
}

std::shared_ptr<FxImageTile> AnalysisFrames::pictureFrame(const ClipFrameRequest& request) {
  const HostPicture picture =
      makeTestPicture(settings_.pictureWidth, settings_.pictureHeight, request.frameIndex);
  if (picture.width < 1 || picture.height < 1) return fail("the clip's picture size is empty");
  auto surface = newFrameSurface(picture.width, picture.height);
  // The null test comes first, so that lock() is called only on a surface that exists.
  if (!surface || surface->lock(0) != kIOReturnSuccess) {
    return fail("cannot make a " + std::to_string(picture.width) + "x" +
                std::to_string(picture.height) + " frame surface");
  }
  auto* base = static_cast<std::byte*>(surface->baseAddress());
  const std::size_t rows = static_cast<std::size_t>(picture.height);
  // Four floats a pixel: a picture 1920 wide has 7680 floats in a row.
  const std::size_t rowFloats = static_cast<std::size_t>(picture.width) * 4;
  for (std::size_t r = 0; r < rows; ++r) {
    // The picture's rows are packed, while the surface's rows may be padded, so the target
    // advances by bytesPerRow() in bytes and the source by rowFloats in floats.
    std::copy_n(picture.rgba.data() + pictureRow(r, rows, settings_.analysisOrigin) * rowFloats,
                rowFloats, reinterpret_cast<float*>(base + r * surface->bytesPerRow()));
  }
  (void)surface->unlock(0);
  // By now the surface is unlocked; the tile takes it over below and the local pointer is left
  // empty.
  const FxRect bounds{0, 0, picture.width, picture.height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID_,
                                           request.inputTime, settings_.analysisOrigin);
}

}  // namespace TarvelHost
