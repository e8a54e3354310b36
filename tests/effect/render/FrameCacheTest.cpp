// The one-frame cache on its own: a frame is found by its key alone, and a frame handed out is
// the holder's: a later store or clear neither changes nor frees it, and it goes with the last
// reference to it.
#include <tarvel/effect/TarvelFrameCache.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A width x height frame whose every float differs from every other, and from every other
// frame's made with another `seed`.
TarvelFrameRef distinctFrame(int32_t width, int32_t height, float seed) {
  const size_t floats = size_t(width) * size_t(height) * 4;
  TarvelPixels pixels(static_cast<float*>(std::malloc(floats * sizeof(float))));
  if (!pixels) return nullptr;
  for (size_t i = 0; i < floats; ++i) pixels.get()[i] = seed + float(i) / 1024.0f;
  return TarvelMakeFrame(std::move(pixels), width, height);
}

std::vector<float> floatsOf(const TarvelFrame& frame) {
  return std::vector<float>(frame.pixels(),
                            frame.pixels() + size_t(frame.width()) * size_t(frame.height()) * 4);
}

TEST(FrameCache, AFrameIsFoundByItsKeyAlone) {
  TarvelFrameCache cache;
  EXPECT_FALSE(cache.key());
  EXPECT_EQ(nullptr, cache.lookup(""));

  const TarvelFrameRef frame = distinctFrame(3, 2, 1.0f);
  ASSERT_TRUE(frame);
  EXPECT_EQ(nullptr, cache.store("Main|/p/a.aep|20/30|7|r12", frame));
  EXPECT_EQ("Main|/p/a.aep|20/30|7|r12", cache.key());
  EXPECT_EQ(frame, cache.frame());
  for (const char* other : {"", "Main|/p/a.aep|20/30|7|r1", "Main|/p/a.aep|20/30|7|r123",
                            "main|/p/a.aep|20/30|7|r12"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(nullptr, cache.lookup(other));
  }
  EXPECT_EQ(frame, cache.lookup("Main|/p/a.aep|20/30|7|r12"));

  EXPECT_EQ(frame, cache.clear());
  EXPECT_FALSE(cache.key()) << "no key without a frame";
  EXPECT_EQ(nullptr, cache.frame());
  EXPECT_EQ(nullptr, cache.lookup("Main|/p/a.aep|20/30|7|r12"));
}

TEST(FrameCache, AFrameHandedOutStaysAsItWasUntilItsLastHolderLetsGo) {
  // How it would go wrong: a new fetch that reused or freed the block of the frame in the cache
  // would change or pull away the pixels a tile is still drawing.
  TarvelFrameCache cache;
  std::weak_ptr<const TarvelFrame> first;
  {
    TarvelFrameRef made = distinctFrame(5, 4, 1.0f);
    ASSERT_TRUE(made);
    first = made;
    (void)cache.store("first", std::move(made));
  }
  TarvelFrameRef held = cache.lookup("first");
  ASSERT_TRUE(held);
  const std::vector<float> seen = floatsOf(*held);

  for (const char* next : {"second", "third"}) {
    SCOPED_TRACE(next);
    TarvelFrameRef replaced = cache.store(next, distinctFrame(5, 4, 100.0f));
    replaced.reset();
    EXPECT_EQ(seen, floatsOf(*held));
    EXPECT_FALSE(first.expired());
  }
  EXPECT_EQ(nullptr, cache.lookup("first"));
  (void)cache.clear();
  EXPECT_EQ(seen, floatsOf(*held));

  held.reset();
  EXPECT_TRUE(first.expired()) << "the last holder frees the frame";
}

}  // namespace
