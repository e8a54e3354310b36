// The receiver's kept surfaces: a surface handed over again keeps its mapping, one handed over
// once is let go with its call, and neither keeps an fd.
#include "ChannelFixture.h"
#include "FxSurfaceCache.h"

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/surface/IOSurface.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<IOSurface> makeSurface(uint32_t width = 16) {
  return IOSurface::create(
      {.width = width, .height = 4, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
}

// Hands the surface over as a peer does: a new fd each time, closed once the call has it.
std::shared_ptr<IOSurface> handOver(FxSurfaceCache& cache, const IOSurface& surface) {
  const UniqueFd fd(surface.createFileDescriptor());
  return cache.map(fd.get());
}

TEST(SurfaceCacheTest, ASurfaceHandedOverAgainKeepsItsMappingAndOneHandedOnceGoes) {
  FxSurfaceCache cache;
  const auto host = makeSurface();
  const size_t fdsBefore = fxwiretest::openFdCount();

  const auto first = handOver(cache, *host);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.kept(), 0u) << "a surface seen once is not kept";
  const auto second = handOver(cache, *host);
  ASSERT_TRUE(second);
  EXPECT_EQ(cache.kept(), 1u);
  EXPECT_NE(first.get(), second.get());
  const auto third = handOver(cache, *host);
  EXPECT_EQ(third.get(), second.get()) << "the kept mapping is handed out again";
  EXPECT_EQ(third->createFileDescriptor(), -1) << "a received surface keeps no fd";

  // The kept mapping is the host's memory.
  std::memset(third->baseAddress(), 0x5a, third->allocSize());
  EXPECT_EQ(static_cast<const unsigned char*>(host->baseAddress())[host->allocSize() - 1], 0x5a);

  EXPECT_EQ(fxwiretest::openFdCount(), fdsBefore) << "the cache holds fds";
}

TEST(SurfaceCacheTest, KeepsAtMostItsNumberOfSurfacesTheLatestUsed) {
  FxSurfaceCache cache;
  std::vector<std::shared_ptr<IOSurface>> hosts;
  std::vector<IOSurface*> kept;
  for (size_t i = 0; i < FxSurfaceCache::kMaxEntries + 5; ++i) {
    hosts.push_back(makeSurface());
    (void)handOver(cache, *hosts.back());
    kept.push_back(handOver(cache, *hosts.back()).get());
  }
  EXPECT_EQ(cache.kept(), FxSurfaceCache::kMaxEntries);
  EXPECT_EQ(handOver(cache, *hosts.back()).get(), kept.back()) << "the latest went";
  EXPECT_NE(handOver(cache, *hosts.front()).get(), kept.front()) << "the oldest stayed";
  EXPECT_EQ(cache.kept(), FxSurfaceCache::kMaxEntries);
}

TEST(SurfaceCacheTest, ASurfaceNotHandedOverForASecondGoes) {
  FxSurfaceCache cache;
  const auto pooled = makeSurface();
  const auto once = makeSurface();
  const FxSurfaceCache::Clock::time_point start{};
  auto at = [&](const IOSurface& surface, std::chrono::milliseconds later) {
    const UniqueFd fd(surface.createFileDescriptor());
    return cache.map(fd.get(), start + later).get();
  };
  using std::chrono::milliseconds;
  (void)at(*pooled, milliseconds(0));
  IOSurface* const kept = at(*pooled, milliseconds(40));
  (void)at(*once, milliseconds(40));
  (void)at(*once, milliseconds(50));  // a frame's second tile: kept for now
  EXPECT_EQ(cache.kept(), 2u);
  // Frame after frame the pooled surface comes back; the other one does not.
  for (int frame = 2; frame < 40; ++frame) {
    EXPECT_EQ(at(*pooled, milliseconds(40 * frame)), kept) << "frame " << frame;
  }
  EXPECT_EQ(cache.kept(), 1u) << "a surface unused for a second stays mapped";
}

TEST(SurfaceCacheTest, RefusesWhatIsNotASealedSurfaceEvenWhenSeenBefore) {
  FxSurfaceCache cache;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const UniqueFd readEnd(pipeFds[0]);
  const UniqueFd writeEnd(pipeFds[1]);
  EXPECT_EQ(cache.map(readEnd.get()), nullptr);
  EXPECT_EQ(cache.map(readEnd.get()), nullptr);
  EXPECT_EQ(cache.kept(), 0u);
}

}  // namespace
