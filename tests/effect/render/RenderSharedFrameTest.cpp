// The tiles of a frame draw from the one cached frame they share: a tile still drawing the old
// frame while a render of another frame fetches and caches a new one keeps drawing the old
// frame's pixels, and that old frame goes once its last tile is done.
#include "RenderFixture.h"

#include <tarvel/host/HostSurfaceTile.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace TarvelHost;

namespace {

// A destination tile whose draw stops at its first look at the tile's bounds, which the draw
// takes after the render has its picture, until the test lets it go on.
class HeldTile final : public FxImageTile {
 public:
  explicit HeldTile(std::shared_ptr<HostSurfaceTile> tile) : tile_(std::move(tile)) {}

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
  const std::shared_ptr<HostSurfaceTile> tile_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  bool released_ = false;
};

// The RGBA32Float pixels of a destination tile that covers its whole image, rows from the top.
std::vector<float> readWholeImageTile(const HostSurfaceTile& tile) {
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

TEST_F(RenderTest, ATileDrawingTheOldFrameIsUntouchedByTheNextFetch) {
  const CMTime oldTime = CMTimeMake(12, 25);
  const CMTime newTime = CMTimeMake(13, 25);
  const TestPicture oldFrame = fetch("Main", 12, 25);
  const TestPicture newFrame = fetch("Main", 13, 25);
  ASSERT_NE(oldFrame.rgba, newFrame.rgba) << "the fixture's two frames must differ";
  constexpr int32_t kWidth = 160;
  constexpr int32_t kHeight = 90;
  const std::vector<float> oldImage = referenceImage(oldFrame, kWidth, kHeight, false);

  const ClipID clip = addClip(kWidth, kHeight);
  link(clip, "Main");
  const auto effect = instance(clip);
  const RenderStateResult oldState = host->requestRenderState(clip, oldTime);
  ASSERT_TRUE(oldState.ok);
  const uint64_t device = defaultDeviceRegistryID();
  const FxRect image{0, 0, kWidth, kHeight};
  const auto source = makeSourceTile(makeTestPicture(kWidth, kHeight, 0), device, oldTime);
  const auto surfaceTile =
      makeDestinationTile(image, image, RenderFormat::RGBA32Float, device, oldTime);
  const auto held = std::make_shared<HeldTile>(surfaceTile);

  bool heldDrawn = false;
  std::thread heldRender([&] {
    heldDrawn = effect->renderDestinationImage(held, {source}, oldState.state, oldTime, nullptr);
  });
  // Should a check below end the test early, the held tile still finishes.
  struct Finish {
    HeldTile& tile;
    std::thread& thread;
    ~Finish() {
      tile.release();
      if (thread.joinable()) thread.join();
    }
  } finish{*held, heldRender};
  held->waitUntilHeld();
  std::weak_ptr<const TarvelFrame> oldCached = effect->framePixels();
  ASSERT_FALSE(oldCached.expired());
  ASSERT_EQ(1u, fetchLines().size());

  // Another frame, rendered to the end while the held tile is still drawing: its fetch takes
  // the instance lock, which the held tile does not hold.
  const RenderedFrame next = host->renderFrame(
      clip, newTime, {.tiles = 2, .threads = 2, .format = RenderFormat::RGBA32Float});
  ASSERT_TRUE(next.ok);
  ASSERT_EQ(2u, fetchLines().size());
  EXPECT_EQ("Main|" + projectPath + "|13/25|0|r0", effect->frameKey());
  expectImage(next.floatPixels(), referenceImage(newFrame, kWidth, kHeight, false), kWidth);
  EXPECT_FALSE(oldCached.expired()) << "the held tile still holds the old frame";

  held->release();
  heldRender.join();
  EXPECT_TRUE(heldDrawn);
  expectImage(readWholeImageTile(*surfaceTile), oldImage, kWidth);
  EXPECT_TRUE(oldCached.expired()) << "the old frame goes with its last tile";
}

}  // namespace
