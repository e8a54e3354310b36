// One tile of an image the host hands the effect: bounds, the shared surface holding its
// pixels, the GPU it lives on and its media time. Made by the host; the effect only reads it.
// Implementations are safe to read from any thread.
#pragma once

#include <tarvel/fxplug/FxRect.h>
#include <tarvel/fxplug/FxTypes.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>

class IOSurface;
class MTLDevice;
class MTLTexture;

class FxImageTile {
 public:
  virtual ~FxImageTile() = default;

  // Bounds of the whole image, and of this tile within it.
  virtual FxRect imagePixelBounds() const = 0;
  virtual FxRect tilePixelBounds() const = 0;
  // The surface holding the tile's pixels; null when the host made the tile without one.
  virtual std::shared_ptr<IOSurface> ioSurface() const = 0;
  // Registry ID of the GPU the tile lives on.
  virtual uint64_t deviceRegistryID() const = 0;
  // The tile's pixels as a texture on `device`; null when they cannot be had there.
  virtual std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>& device) const = 0;
  virtual CMTime mediaTime() const = 0;
  virtual FxImageOrigin imageOrigin() const = 0;
};
