/*
 * Makes the image tiles an effect reads from and renders into, each backed by a surface. A source
 * tile's surface is filled from a picture in memory; a destination tile's is created at the tile's
 * size and left for the renderer to fill. Both carry the registry ID of a Metal device, and a
 * texture over the surface is given out only for that device.
 */
#include <tarvel/host/HostSurfaceTile.h>

#include <tarvel/metal/Metal.h>

#include <cstring>

namespace TarvelHost {

OSType surfacePixelFormat(RenderFormat format) {
  switch (format) {
    case RenderFormat::RGBA32Float:
      return kCVPixelFormatType_128RGBAFloat;
    case RenderFormat::RGBA16Float:
      return kCVPixelFormatType_64RGBAHalf;
    case RenderFormat::BGRA8Unorm:
      return kCVPixelFormatType_32BGRA;
  }
  // Reached only by a value that matches none of the cases above.
  return 0;
}

std::uint32_t bytesPerPixel(RenderFormat format) {
  return pixelFormatBytesPerElement(surfacePixelFormat(format));
}

const char* renderFormatName(RenderFormat format) {
  switch (format) {
    case RenderFormat::RGBA32Float:
      return "RGBA32Float";
    case RenderFormat::RGBA16Float:
      return "RGBA16Float";
    case RenderFormat::BGRA8Unorm:
      return "BGRA8Unorm";
  }
  return "unknown";
}

HostSurfaceTile::HostSurfaceTile(FxRect imageBounds, FxRect tileBounds,
                                 std::shared_ptr<IOSurface> surface, std::uint64_t deviceRegistryID,
                                 CMTime mediaTime, FxImageOrigin origin)
    : imageBounds_(imageBounds),
      tileBounds_(tileBounds),
      surface_(std::move(surface)),
      deviceRegistryID_(deviceRegistryID),
      mediaTime_(mediaTime),
      origin_(origin) {}

std::shared_ptr<MTLTexture> HostSurfaceTile::metalTextureForDevice(
    const std::shared_ptr<MTLDevice>& device) const {
  // Registry IDs are compared, not pointers, so another object for the same device passes.
  if (!device || !surface_ || device->registryID() != deviceRegistryID_) return nullptr;
  return device->newTextureForIOSurface(surface_);
}

std::shared_ptr<IOSurface> makePictureSurface(const HostPicture& picture) {
  // The sizes are checked before the casts, since a negative one would become a huge unsigned
  // number. At four floats per pixel, a 2x3 picture must hold exactly 24.
  if (picture.width < 1 || picture.height < 1 ||
      picture.rgba.size() != std::size_t(picture.width) * std::size_t(picture.height) * 4) {
    return nullptr;
  }
  auto surface = IOSurface::create({.width = std::uint32_t(picture.width),
                                    .height = std::uint32_t(picture.height),
                                    .pixelFormat = kCVPixelFormatType_128RGBAFloat});
  if (!surface || surface->lock(0) != kIOReturnSuccess) return nullptr;
  // Four 4-byte floats per pixel, so 1920 pixels take 30720 bytes.
  const std::size_t rowBytes = std::size_t(picture.width) * 16;
  auto* base = static_cast<std::byte*>(surface->baseAddress());
  for (std::int32_t y = 0; y < picture.height; ++y) {
    // Rows are copied one by one because the surface's stride may exceed a row's bytes, while the
    // picture is packed: at width 3, its row 2 starts at float 24.
    std::memcpy(base + std::size_t(y) * surface->bytesPerRow(),
                picture.rgba.data() + std::size_t(y) * std::size_t(picture.width) * 4, rowBytes);
  }
  (void)surface->unlock(0);
  return surface;
}

std::shared_ptr<HostSurfaceTile> makeSourceTile(const HostPicture& picture,
                                                std::uint64_t deviceRegistryID, CMTime mediaTime) {
  auto surface = makePictureSurface(picture);
  if (!surface) return nullptr;
  // The picture is the whole image, so image and tile bounds are the same.
  const FxRect bounds{0, 0, picture.width, picture.height};
  return std::make_shared<HostSurfaceTile>(bounds, bounds, std::move(surface), deviceRegistryID,
                                           mediaTime, kFxImageOrigin_TopLeft);
}

std::shared_ptr<HostSurfaceTile> makeDestinationTile(FxRect image, FxRect tile, RenderFormat format,
                                                     std::uint64_t deviceRegistryID,
                                                     CMTime mediaTime) {
  if (tile.width() < 1 || tile.height() < 1) return nullptr;
  // Only the tile gets memory: a 960x540 tile of a 1920x1080 image has a 960x540 surface.
  auto surface = IOSurface::create({.width = std::uint32_t(tile.width()),
                                    .height = std::uint32_t(tile.height()),
                                    .pixelFormat = surfacePixelFormat(format)});
  if (!surface) return nullptr;
  return std::make_shared<HostSurfaceTile>(image, tile, std::move(surface), deviceRegistryID,
                                           mediaTime, kFxImageOrigin_BottomLeft);
}

std::uint64_t defaultDeviceRegistryID() {
  const auto device = MTLCreateSystemDefaultDevice();
  return device ? device->registryID() : 0;
}

}  // namespace TarvelHost
