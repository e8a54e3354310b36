/*
 * Makes synthetic float RGBA pictures and wraps pictures held in memory as image tiles for an
 * effect.
 */
#include <tarvel/host/HostPicture.h>

namespace TarvelHost {

// Colours encode position and frame: pixel (512, 256) of frame 1024 holds 0.5, 0.25, 1, 1. A size
// below one gives an empty picture.
HostPicture makeTestPicture(int32_t width, int32_t height, int64_t frameIndex) {
  HostPicture p;
  if (width <= 0 || height <= 0) return p;
  p.width = width;
  p.height = height;
  p.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  const float frame = static_cast<float>(frameIndex) / 1024.0f;
  size_t i = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      p.rgba[i++] = static_cast<float>(x) / 1024.0f;
      p.rgba[i++] = static_cast<float>(y) / 1024.0f;
      p.rgba[i++] = frame;
      p.rgba[i++] = 1.0f;
    }
  }
  return p;
}

// The bounds read the member picture_, as the parameter has been moved from by then; a null
// picture gives empty bounds.
HostImageTile::HostImageTile(std::shared_ptr<const HostPicture> picture, CMTime mediaTime,
                             FxImageOrigin origin, uint64_t deviceRegistryID,
                             std::shared_ptr<IOSurface> surface)
    : picture_(std::move(picture)),
      bounds_{0, 0, picture_ ? picture_->width : 0, picture_ ? picture_->height : 0},
      mediaTime_(mediaTime),
      origin_(origin),
      deviceRegistryID_(deviceRegistryID),
      surface_(std::move(surface)) {}

std::shared_ptr<MTLTexture> HostImageTile::metalTextureForDevice(
    const std::shared_ptr<MTLDevice>&) const {
  return nullptr;  // these tiles live in memory, on no GPU
}

}  // namespace TarvelHost
