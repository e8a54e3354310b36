// A test effect for the host's frame rendering: its render state is a few fixed bytes, its
// destination image is the source image's bounds (or a rectangle the test sets), and each tile
// render paints, straight into the tile's surface through the tile's texture, the image
// coordinates of every pixel: R = x / 255, G = y / 255 (x, y counted from the image's
// bottom-left, y up), B = 0.5, A = 1. It records what each render saw and can hold every
// render until a number of them run at once.
#pragma once

#include <tarvel/fxplug/FxPlug.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct PaintedTile {
  FxRect image;
  FxRect tile;
  std::thread::id thread;
  bool sourceHadSurface = false;
  uint64_t sourceDevice = 0;
  FxRect sourceBounds;
  uint64_t destinationDevice = 0;
  FxImageOrigin destinationOrigin = kFxImageOrigin_TopLeft;
  bool textureForOtherDevice = false;  // metalTextureForDevice answered for a foreign device
  bool reachedTogether = false;        // `together` renders were running at the same moment
  // The memory files of the destination's and the source's surfaces (their inode numbers), as
  // a service process tells surfaces apart.
  uint64_t destinationFile = 0;
  uint64_t sourceFile = 0;
};

class TilePainterEffect final : public FxTileableEffect {
 public:
  bool properties(FxProperties*, FxError*) override { return true; }
  bool addParametersWithError(FxError*) override { return true; }
  bool pluginState(FxPluginStateData* state, CMTime renderTime, FxQuality quality,
                   FxError* error) override;
  bool destinationImageRect(FxRect* rect, const FxImageTiles& sources,
                            const std::shared_ptr<FxImageTile>& destination,
                            const FxPluginStateData& state, CMTime time, FxError* error) override;
  bool renderDestinationImage(const std::shared_ptr<FxImageTile>& destination,
                              const FxImageTiles& sources, const FxPluginStateData& state,
                              CMTime time, FxError* error) override;

  std::vector<PaintedTile> painted() const;

  // Set before rendering.
  std::optional<FxRect> imageRect;  // answered instead of the source bounds
  unsigned together = 0;            // hold renders until this many run at once (0: no hold)
  // Paints the tiles whose bottom row is this one, then answers NO for them.
  std::optional<int32_t> failTileAtBottom;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  unsigned running_ = 0;
  std::vector<PaintedTile> painted_;
};
