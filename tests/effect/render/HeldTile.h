// A destination tile that holds its render while it draws, for tests of what a frame in use
// keeps alive, and the pixels of a destination tile read back.
#pragma once

#include <tarvel/host/HostSurfaceTile.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A destination tile whose draw stops at its first look at the tile's bounds, which the draw
// takes after the render has its picture, until the test lets it go on.
class HeldTile final : public FxImageTile {
 public:
  explicit HeldTile(std::shared_ptr<TarvelHost::HostSurfaceTile> tile) : tile_(std::move(tile)) {}

  FxRect imagePixelBounds() const override { return tile_->imagePixelBounds(); }
  FxRect tilePixelBounds() const override {
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return tile_->tilePixelBounds();
  }
  std::shared_ptr<IOSurface> ioSurface() const override { return tile_->ioSurface(); }
  uint64_t deviceRegistryID() const override { return tile_->deviceRegistryID(); }
  std::shared_ptr<MTLTexture> metalTextureForDevice(
      const std::shared_ptr<MTLDevice>& device) const override {
    return tile_->metalTextureForDevice(device);
  }
  CMTime mediaTime() const override { return tile_->mediaTime(); }
  FxImageOrigin imageOrigin() const override { return tile_->imageOrigin(); }

  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::shared_ptr<TarvelHost::HostSurfaceTile> tile_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  bool released_ = false;
};

// A render into a held tile on a thread of its own. Should a check end the test early, the tile
// is still let go and the thread joined when this goes.
class HeldRender {
 public:
  HeldRender(std::shared_ptr<HeldTile> tile, std::function<bool()> render)
      : tile_(std::move(tile)),
        thread_([this, render = std::move(render)] { drawn_ = render(); }) {}
  ~HeldRender() { finish(); }
  HeldRender(const HeldRender&) = delete;
  HeldRender& operator=(const HeldRender&) = delete;

  // Lets the tile go and waits for the render: what it answered.
  bool finish() {
    tile_->release();
    if (thread_.joinable()) thread_.join();
    return drawn_;
  }

 private:
  const std::shared_ptr<HeldTile> tile_;
  bool drawn_ = false;
  std::thread thread_;
};

// The RGBA32Float pixels of a destination tile that covers its whole image, rows from the top.
inline std::vector<float> readWholeImageTile(const TarvelHost::HostSurfaceTile& tile) {
  const FxRect t = tile.tilePixelBounds();
  const auto surface = tile.ioSurface();
  std::vector<float> out(size_t(t.width()) * size_t(t.height()) * 4);
  if (surface->lock(kIOSurfaceLockReadOnly) != kIOReturnSuccess) {
    ADD_FAILURE() << "the tile's surface cannot be read";
    return out;
  }
  const auto* base = static_cast<const uint8_t*>(surface->baseAddress());
  const size_t rowBytes = size_t(t.width()) * 16;
  // The surface holds the tile's rows from its bottom up.
  for (int32_t r = 0; r < t.height(); ++r) {
    std::memcpy(out.data() + size_t(t.height() - 1 - r) * size_t(t.width()) * 4,
                base + size_t(r) * surface->bytesPerRow(), rowBytes);
  }
  (void)surface->unlock(kIOSurfaceLockReadOnly);
  return out;
}
