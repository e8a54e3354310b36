/*
 * Turns the tiles of a host's call into image tile objects for the effect: each keeps the values
 * sent and its mapped surface, and makes a Metal texture from that surface on request.
 */
#include "FxRemoteImageTile.h"

#include <tarvel/metal/MTLDevice.h>
#include <tarvel/surface/IOSurface.h>

FxRemoteImageTile::FxRemoteImageTile(const FxWireTile& tile, std::shared_ptr<IOSurface> surface)
    : tile_(tile), surface_(std::move(surface)) {}

std::shared_ptr<MTLTexture> FxRemoteImageTile::metalTextureForDevice(
    const std::shared_ptr<MTLDevice>& device) const {
  // Null also when the caller's device is not the one whose registry ID the host sent.
  if (!device || !surface_ || device->registryID() != tile_.deviceRegistryID) return nullptr;
  return device->newTextureForIOSurface(surface_);
}

FxImageTiles fxRemoteTiles(const FxWireTiles& tiles,
                           const std::vector<std::shared_ptr<IOSurface>>& surfaces) {
  FxImageTiles made;
  made.reserve(tiles.size());
  for (const auto& tile : tiles) {
    // An absent tile keeps its place as null, so the others keep their index.
    if (!tile) {
      made.push_back(nullptr);
      continue;
    }
    // The decoder has checked that every slot names a surface of the message.
    std::shared_ptr<IOSurface> surface =
        tile->surfaceSlot >= 0 ? surfaces.at(size_t(tile->surfaceSlot)) : nullptr;
    made.push_back(std::make_shared<FxRemoteImageTile>(*tile, std::move(surface)));
  }
  return made;
}
