// The clip's own pictures, as the host renders them for an analysis pass, and the image tile
// that carries one to the effect.
//
// A picture is width × height pixels of four floats (R, G, B, A, colour premultiplied), rows
// from the top. HostImageTile hands one out with its bounds and media time; it carries a
// shared surface only when its maker attached one (the surface-backed frames of the render
// path attach theirs), and no GPU texture.
#pragma once

#include <tarvel/fxplug/FxImageTile.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace TarvelHost {

struct HostPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> rgba;  // width * height * 4
};

// A picture in which every pixel, and every frame index, gives distinct values: R = column,
// G = row, B = frame index (each scaled by 1/1024), A = 1.
HostPicture makeTestPicture(int32_t width, int32_t height, int64_t frameIndex);

class HostImageTile final : public FxImageTile {
 public:
  // A tile covering the whole picture (image and tile bounds from 0, 0 to width, height).
  HostImageTile(std::shared_ptr<const HostPicture> picture, CMTime mediaTime,
                FxImageOrigin origin = kFxImageOrigin_TopLeft, uint64_t deviceRegistryID = 0,
                std::shared_ptr<IOSurface> surface = nullptr);

  FxRect imagePixelBounds() const override { return bounds_; }
  FxRect tilePixelBounds() const override { return bounds_; }
  std::shared_ptr<IOSurface> ioSurface() const override { return surface_; }
  uint64_t deviceRegistryID() const override { return deviceRegistryID_; }
  std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>& device) const override;
  CMTime mediaTime() const override { return mediaTime_; }
  FxImageOrigin imageOrigin() const override { return origin_; }

  const std::shared_ptr<const HostPicture>& picture() const { return picture_; }

 private:
  std::shared_ptr<const HostPicture> picture_;
  FxRect bounds_;
  CMTime mediaTime_;
  FxImageOrigin origin_;
  uint64_t deviceRegistryID_;
  std::shared_ptr<IOSurface> surface_;
};

}  // namespace TarvelHost
