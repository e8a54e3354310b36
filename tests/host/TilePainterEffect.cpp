/*
 * Paints a coordinate pattern into each tile the host asks for and keeps a record of what the
 * render was given. A render first notes its tiles, then looks up the destination's Metal device,
 * waits for other renders if told to, writes the pixels row by row, and files its record. The
 * mutex guards the arrival count and the records, but painting runs outside it, so renders can
 * overlap.
 */
#include "TilePainterEffect.h"

#include <tarvel/metal/Metal.h>
#include <tarvel/surface/IOSurface.h>
#include <tarvel/testing/WaitUntil.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Two descriptors of one memory file have different numbers but the same inode, so the inode tells
// whether surfaces share memory. The descriptor is closed here; 0 means no surface or a failed
// lookup.
uint64_t memoryFile(const IOSurface* surface) {
  if (surface == nullptr) return 0;
  const int fd = surface->createFileDescriptor();
  struct stat st {};
  const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  return known ? uint64_t(st.st_ino) : 0;
}

}  // namespace

bool TilePainterEffect::pluginState(FxPluginStateData* state, CMTime, FxQuality, FxError*) {
  *state = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  return true;
}

bool TilePainterEffect::destinationImageRect(FxRect* rect, const FxImageTiles& sources,
                                             const std::shared_ptr<FxImageTile>&,
                                             const FxPluginStateData&, CMTime, FxError*) {
  // Must come before the next line: value_or evaluates its argument even when imageRect is set, so
  // front() needs a source.
  if (sources.empty()) return false;
  *rect = imageRect.value_or(sources.front()->imagePixelBounds());
  return true;
}

bool TilePainterEffect::renderDestinationImage(const std::shared_ptr<FxImageTile>& destination,
                                               const FxImageTiles& sources,
                                               const FxPluginStateData&, CMTime, FxError* error) {
  PaintedTile seen;
  seen.image = destination->imagePixelBounds();
  seen.tile = destination->tilePixelBounds();
  seen.thread = std::this_thread::get_id();
  seen.sourceHadSurface = sources.front()->ioSurface() != nullptr;
  seen.sourceDevice = sources.front()->deviceRegistryID();
  seen.sourceBounds = sources.front()->imagePixelBounds();
  seen.destinationDevice = destination->deviceRegistryID();
  seen.destinationOrigin = destination->imageOrigin();
  seen.destinationFile = memoryFile(destination->ioSurface().get());
  seen.sourceFile = memoryFile(sources.front()->ioSurface().get());

  std::shared_ptr<MTLDevice> device;
  std::shared_ptr<MTLDevice> other;
  // With several foreign devices the last one listed is kept. If none matches the destination,
  // device stays null and the render fails below.
  for (const auto& candidate : MTLCopyAllDevices()) {
    if (candidate->registryID() == seen.destinationDevice) {
      device = candidate;
    } else {
      other = candidate;
    }
  }
  if (other) seen.textureForOtherDevice = destination->metalTextureForDevice(other) != nullptr;
  const auto texture = device ? destination->metalTextureForDevice(device) : nullptr;

  // Waiting releases the lock so others can arrive. running_ only grows: with together = 2 the
  // first render waits, the second wakes it, and a third passes straight through. After the
  // deadline painting goes on with reachedTogether false.
  if (together > 0) {
    std::unique_lock lock(mutex_);
    ++running_;
    arrived_.notify_all();
    seen.reachedTogether = arrived_.wait_for(lock, Tarvel::Testing::kFaultDeadline,
                                             [&] { return running_ >= together; });
  }

  bool ok = texture != nullptr;
  if (ok) {
    // Texture row r is tile row T.bottom + r: the host keeps its tiles bottom row first.
    const auto width = uint32_t(seen.tile.width());
    std::vector<float> row(size_t(width) * 4);
    std::vector<std::byte> encoded(size_t(width) * texture->bytesPerPixel());
    const MTLStoreRowFunction store = MTLStoreRowFunctionForPixelFormat(texture->pixelFormat());
    for (int32_t r = 0; r < seen.tile.height(); ++r) {
      for (uint32_t j = 0; j < width; ++j) {
        // The casts keep the sum signed, as edges may be negative. With image.left = -64,
        // tile.left = 0 and j = 3, red is 67 / 255.
        row[j * 4 + 0] = float(seen.tile.left + int32_t(j) - seen.image.left) / 255.0f;
        row[j * 4 + 1] = float(seen.tile.bottom + r - seen.image.bottom) / 255.0f;
        row[j * 4 + 2] = 0.5f;
        row[j * 4 + 3] = 1.0f;
      }
      store(encoded.data(), row.data(), width);
      // After one refused row the remaining rows are no longer written.
      ok = ok && texture->replaceRegion(MTLRegionMake2D(0, NSUInteger(r), width, 1), 0,
                                        encoded.data(), encoded.size());
    }
  }
  if (!ok) FxSetPlugError(error, kFxError_RenderFailed, "no texture for the tile");
  // An unset failTileAtBottom equals no row, so nothing is failed on purpose.
  if (ok && failTileAtBottom == seen.tile.bottom) {
    ok = false;
    FxSetPlugError(error, kFxError_RenderFailed, "told to fail this tile");
  }

  // Failed tiles are recorded too, and the order is that in which renders finish, not start.
  std::lock_guard lock(mutex_);
  painted_.push_back(seen);
  return ok;
}

std::vector<PaintedTile> TilePainterEffect::painted() const {
  std::lock_guard lock(mutex_);
  return painted_;
}
