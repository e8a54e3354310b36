// An image tile the host handed across: the values it sent and the surface it shared, mapped
// here onto the same memory, so the effect reads and draws into the host's own pixels.
#pragma once

#include <tarvel/fxplug/FxImageTile.h>
#include <tarvel/fxplug/FxTileableEffect.h>
#include <tarvel/fxwire/FxWireValue.h>

#include <memory>
#include <vector>

class FxRemoteImageTile final : public FxImageTile {
 public:
  FxRemoteImageTile(const FxWireTile& tile, std::shared_ptr<IOSurface> surface);

  FxRect imagePixelBounds() const override { return tile_.imageBounds; }
  FxRect tilePixelBounds() const override { return tile_.tileBounds; }
  std::shared_ptr<IOSurface> ioSurface() const override { return surface_; }
  uint64_t deviceRegistryID() const override { return tile_.deviceRegistryID; }
  std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>& device) const override;
  CMTime mediaTime() const override { return tile_.mediaTime; }
  FxImageOrigin imageOrigin() const override { return FxImageOrigin(tile_.origin); }

 private:
  FxWireTile tile_;
  std::shared_ptr<IOSurface> surface_;
};

// The tiles of one call, with their surfaces by slot.
FxImageTiles fxRemoteTiles(const FxWireTiles& tiles,
                           const std::vector<std::shared_ptr<IOSurface>>& surfaces);
