// Image tiles of the render path: a tile over a shared surface on one GPU, as the host hands
// the effect its source image and its destination tiles, and the pixel formats a destination
// can have.
//
// Row order: a destination tile's surface holds the tile's rows from its bottom up (origin
// bottom-left, y up, as the tile bounds count): surface row r is image row T.bottom + r. A
// source picture's surface holds the picture's rows from the top (origin top-left), as pictures
// and frames are laid out everywhere else.
//
// Threads: tiles are immutable once made and may be read from any thread; the surface's
// contents are ordered by whoever writes them (the effect's draw, then the host's read-back).
#pragma once

#include <tarvel/host/HostPicture.h>

#include <tarvel/fxplug/FxImageTile.h>
#include <tarvel/surface/IOSurface.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>
#include <string>

namespace TarvelHost {

// The destination pixel formats a host asks for.
enum class RenderFormat { RGBA32Float, RGBA16Float, BGRA8Unorm };

// 'RGfA', 'RGhA', 'BGRA'.
OSType surfacePixelFormat(RenderFormat format);
// 16, 8, 4.
std::uint32_t bytesPerPixel(RenderFormat format);
// "RGBA32Float", "RGBA16Float", "BGRA8Unorm".
const char* renderFormatName(RenderFormat format);

class HostSurfaceTile final : public FxImageTile {
 public:
  HostSurfaceTile(FxRect imageBounds, FxRect tileBounds, std::shared_ptr<IOSurface> surface,
                  std::uint64_t deviceRegistryID, CMTime mediaTime, FxImageOrigin origin);

  FxRect imagePixelBounds() const override { return imageBounds_; }
  FxRect tilePixelBounds() const override { return tileBounds_; }
  std::shared_ptr<IOSurface> ioSurface() const override { return surface_; }
  std::uint64_t deviceRegistryID() const override { return deviceRegistryID_; }
  // A texture over the tile's surface, usable as render target; null without a surface, for
  // no device, or for a device other than the tile's own GPU.
  std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>& device) const override;
  CMTime mediaTime() const override { return mediaTime_; }
  FxImageOrigin imageOrigin() const override { return origin_; }

 private:
  FxRect imageBounds_;
  FxRect tileBounds_;
  std::shared_ptr<IOSurface> surface_;
  std::uint64_t deviceRegistryID_;
  CMTime mediaTime_;
  FxImageOrigin origin_;
};

// An 'RGfA' surface holding the picture, rows from the top; null for an empty picture or when
// the surface cannot be made.
std::shared_ptr<IOSurface> makePictureSurface(const HostPicture& picture);

// The source image of a render: the whole picture (image and tile bounds from 0, 0 to its
// width, height) on a surface, on the GPU `deviceRegistryID`. Null when the surface cannot be
// made.
std::shared_ptr<HostSurfaceTile> makeSourceTile(const HostPicture& picture,
                                                std::uint64_t deviceRegistryID, CMTime mediaTime);

// A destination tile `tile` of the image `image`: a new zero-filled surface of the tile's size
// in `format`, origin bottom-left. Null when the surface cannot be made (an empty tile too).
std::shared_ptr<HostSurfaceTile> makeDestinationTile(FxRect image, FxRect tile, RenderFormat format,
                                                     std::uint64_t deviceRegistryID,
                                                     CMTime mediaTime);

// The registry ID of the machine's first GPU.
std::uint64_t defaultDeviceRegistryID();

}  // namespace TarvelHost
