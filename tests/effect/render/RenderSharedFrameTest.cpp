// The tiles of a frame draw from the one cached frame they share: a tile still drawing the old
// frame while a render of another frame fetches and caches a new one keeps drawing the old
// frame's pixels, and that old frame goes once its last tile is done.
#include "RenderFixture.h"

#include "HeldTile.h"

#include <thread>

using namespace TarvelHost;

namespace {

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

  HeldRender heldRender(held, [&] {
    return effect->renderDestinationImage(held, {source}, oldState.state, oldTime, nullptr);
  });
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

  EXPECT_TRUE(heldRender.finish());
  expectImage(readWholeImageTile(*surfaceTile), oldImage, kWidth);
  EXPECT_TRUE(oldCached.expired()) << "the old frame goes with its last tile";
}

}  // namespace
