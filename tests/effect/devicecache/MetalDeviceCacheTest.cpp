/*
 * Checks the process-wide cache that finds, for a GPU's registry ID and a pixel format, an item
 * holding a pipeline and a pool of command queues. The single-threaded tests settle which items
 * exist at the start, what a request adds, when a queue is refused and what a failure leaves
 * behind. The threaded ones race the same calls, first for creation, then for borrowing, and last
 * for whole renders whose pixels are compared. Borrowed queues have to be given back, because the
 * pool's state carries over to the next request.
 */
#include <tarvel/effect/MetalDeviceCache.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <set>
#include <thread>

namespace {

// The cache is one per process and keeps its items, so each test that needs a clean slate
// works on a GPU of its own, added for it (as a GPU appears while the process runs).
std::shared_ptr<MTLDevice> freshDevice(const char* name) { return MTLAddDevice(name); }

// Counts in a copy of the item list, so a test can tell a missing item (0) from a shared one (1)
// and from a duplicate made by a race (2 or more). It asks for nothing that could create an item.
std::size_t itemCount(std::uint64_t registryID, MTLPixelFormat format) {
  const auto items = MetalDeviceCache::deviceCache().deviceCaches();
  return std::count_if(items.begin(), items.end(), [&](const auto& item) {
    return item->gpuDevice()->registryID() == registryID && item->pixelFormat() == format;
  });
}

// The least a tile needs here is an ioSurface() method. Left at its default the surface is null,
// which serves as the case of a tile without one.
struct SurfaceTile {
  std::shared_ptr<IOSurface> surface;
  std::shared_ptr<IOSurface> ioSurface() const { return surface; }
};

class MetalDeviceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }
  MetalDeviceCache& cache = MetalDeviceCache::deviceCache();
};

// Run alone (as CTest runs each test), this is the process's first use of the cache.
TEST(MetalDeviceCacheOnce, OneCacheForTheProcessEvenWhenThreadsRaceToMakeIt) {
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that the first calls overlap as closely as
  // possible.
  std::latch start(kThreads);
  std::vector<MetalDeviceCache*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the elements are read after the joins.
      seen[i] = &MetalDeviceCache::deviceCache();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen.front());
  // One address alone would not show that the set-up ran once: if two threads had each filled the
  // cache, the default GPU would have two half-float items.
  EXPECT_EQ(itemCount(MTLCreateSystemDefaultDevice()->registryID(), MTLPixelFormatRGBA16Float), 1u);
}

TEST_F(MetalDeviceCacheTest, GPUsPresentAtStartHaveAHalfFloatItemBeforeAnyRender) {
  auto first = MTLCreateSystemDefaultDevice();
  EXPECT_EQ(cache.deviceWithRegistryID(first->registryID()), first);
  EXPECT_EQ(itemCount(first->registryID(), MTLPixelFormatRGBA16Float), 1u);
  const auto items = cache.deviceCaches();
  ASSERT_FALSE(items.empty());
  // Tests run earlier in the same process may have added items, so this relies on the first GPU's
  // start-up item keeping its place at the front.
  EXPECT_EQ(items.front()->gpuDevice(), first);
  EXPECT_EQ(items.front()->pixelFormat(), MTLPixelFormatRGBA16Float);
}

TEST_F(MetalDeviceCacheTest, PixelFormatOfATileFollowsItsSurface) {
  const struct {
    OSType code;
    MTLPixelFormat format;
  } rows[] = {{kCVPixelFormatType_128RGBAFloat, MTLPixelFormatRGBA32Float},
              {kCVPixelFormatType_32BGRA, MTLPixelFormatBGRA8Unorm},
              {kCVPixelFormatType_64RGBAHalf, MTLPixelFormatRGBA16Float},
              {kCVPixelFormatType_64ARGB, MTLPixelFormatRGBA16Float}};
  for (const auto& r : rows) {
    SurfaceTile tile{IOSurface::create({.width = 2, .height = 2, .pixelFormat = r.code})};
    ASSERT_TRUE(tile.surface);
    EXPECT_EQ(MetalDeviceCache::MTLPixelFormatForImageTile(tile), r.format) << r.code;
    EXPECT_EQ(MetalDeviceCache::MTLPixelFormatForImageTile(&tile), r.format) << r.code;
  }
  // No surface and no tile at all both give the half-float format, the same answer as the 64-bit
  // ARGB row above.
  EXPECT_EQ(MetalDeviceCache::MTLPixelFormatForImageTile(SurfaceTile{}), MTLPixelFormatRGBA16Float);
  EXPECT_EQ(MetalDeviceCache::MTLPixelFormatForImageTile(std::shared_ptr<SurfaceTile>()),
            MTLPixelFormatRGBA16Float);
}

TEST_F(MetalDeviceCacheTest, AFloatSurfaceMakesASecondItemForItsGPUOnce) {
  auto first = MTLCreateSystemDefaultDevice();
  const std::uint64_t id = first->registryID();
  const auto before = cache.deviceCaches().size();
  // The default GPU is shared with other tests, so its float item may exist already. From 3 items
  // the list must grow to 4 if it was missing and stay at 3 if it was there.
  const bool hadFloat = itemCount(id, MTLPixelFormatRGBA32Float) == 1;
  auto pipeline = cache.pipelineStateWithRegistryID(id, MTLPixelFormatRGBA32Float);
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->colorAttachmentPixelFormat(), MTLPixelFormatRGBA32Float);
  EXPECT_EQ(pipeline->label(), "Simple Pipeline");
  EXPECT_EQ(itemCount(id, MTLPixelFormatRGBA32Float), 1u);
  EXPECT_EQ(cache.deviceCaches().size(), before + (hadFloat ? 0 : 1));
  EXPECT_EQ(cache.pipelineStateWithRegistryID(id, MTLPixelFormatRGBA32Float), pipeline);
  auto queue = cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float);
  ASSERT_TRUE(queue);
  // The item outlives this test, so a queue kept here would leave its pool one short for later
  // borrowers.
  cache.returnCommandQueueToCache(queue);
  EXPECT_EQ(itemCount(id, MTLPixelFormatRGBA32Float), 1u);
  EXPECT_NE(cache.pipelineStateWithRegistryID(id, MTLPixelFormatRGBA16Float), pipeline);
}

TEST_F(MetalDeviceCacheTest, AGPUAddedLaterGetsItemsOnFirstRequestOnly) {
  auto gpu = freshDevice("Cache test late GPU");
  // This has to come before the first request, which creates an item and thereby makes the GPU
  // known to the look-up.
  EXPECT_FALSE(cache.deviceWithRegistryID(gpu->registryID())) << "the look-up only searches";
  EXPECT_EQ(itemCount(gpu->registryID(), MTLPixelFormatRGBA16Float), 0u);
  auto queue = cache.commandQueueWithRegistryID(gpu->registryID(), MTLPixelFormatBGRA8Unorm);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->device(), gpu);
  EXPECT_EQ(cache.deviceWithRegistryID(gpu->registryID()), gpu);
  EXPECT_EQ(itemCount(gpu->registryID(), MTLPixelFormatBGRA8Unorm), 1u);
  // A late GPU gets an item for the requested format alone, without the half-float one that GPUs
  // present at the start have.
  EXPECT_EQ(itemCount(gpu->registryID(), MTLPixelFormatRGBA16Float), 0u);
  cache.returnCommandQueueToCache(queue);
}

TEST_F(MetalDeviceCacheTest, UnknownRegistryIDsGiveNothingAndMakeNoItem) {
  const auto before = cache.deviceCaches().size();
  const std::uint64_t unknown = 0xDEADBEEFull;
  EXPECT_FALSE(cache.deviceWithRegistryID(unknown));
  EXPECT_FALSE(cache.pipelineStateWithRegistryID(unknown, MTLPixelFormatRGBA16Float));
  EXPECT_FALSE(cache.commandQueueWithRegistryID(unknown, MTLPixelFormatRGBA32Float));
  EXPECT_EQ(cache.deviceCaches().size(), before);
}

TEST_F(MetalDeviceCacheTest, TheSixthQueueIsRefusedAndReturnedQueuesAreReused) {
  auto gpu = freshDevice("Cache test pool GPU");
  const std::uint64_t id = gpu->registryID();
  std::vector<std::shared_ptr<MTLCommandQueue>> held;
  for (std::size_t i = 0; i < kMaxCommandQueues; ++i) {
    held.push_back(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float));
    ASSERT_TRUE(held.back()) << "queue " << i;
  }
  EXPECT_EQ(std::set<std::shared_ptr<MTLCommandQueue>>(held.begin(), held.end()).size(),
            kMaxCommandQueues);
  // All five queues are still in held, so the refusal comes from an exhausted pool and not from a
  // failed item.
  EXPECT_FALSE(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float)) << "sixth";

  // Another format of the same GPU has a pool of its own.
  auto other = cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA16Float);
  ASSERT_TRUE(other);

  // Queues no item of this pair holds change nothing.
  cache.returnCommandQueueToCache(gpu->newCommandQueue());
  cache.returnCommandQueueToCache(nullptr);
  // This return does free an entry, but in the half-float item; the float pool stays exhausted, as
  // the next request shows.
  cache.returnCommandQueueToCache(other);
  EXPECT_FALSE(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float));

  // Given back twice, a queue is simply free, once.
  cache.returnCommandQueueToCache(held[2]);
  cache.returnCommandQueueToCache(held[2]);
  // Entry 2 is the only free one, so it must be the queue handed out. The request after it finds
  // nothing, which shows that the second return freed no further entry.
  EXPECT_EQ(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float), held[2]);
  EXPECT_FALSE(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float));
  for (const auto& q : held) cache.returnCommandQueueToCache(q);
  // With the whole pool free again, the lowest entry is lent first.
  EXPECT_EQ(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA32Float), held[0]);
  cache.returnCommandQueueToCache(held[0]);
}

TEST_F(MetalDeviceCacheTest, APipelineErrorIsLoggedAndTriedAgainOnTheNextRequest) {
  auto gpu = MTLCreateSystemDefaultDevice();
  const auto before = cache.deviceCaches().size();
  Log::Capture capture;
  EXPECT_FALSE(cache.pipelineStateWithRegistryID(gpu->registryID(), MTLPixelFormatRGBA8Unorm));
  EXPECT_FALSE(cache.commandQueueWithRegistryID(gpu->registryID(), MTLPixelFormatRGBA8Unorm));
  const std::string line =
      "Error generating brightness pipeline state: Error Domain=MTLRenderPipelineErrorDomain "
      "Code=2 \"colour attachment 0 pixel format 70 is not renderable on this device\"";
  // Two requests leave two equal lines: a failure is not remembered, so the queue request tries to
  // build the pipeline again and logs again. The capture has to exist before the first request to
  // catch both.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(cache.deviceCaches().size(), before);
}

// Many render threads borrow from one pool at once: no queue is ever held twice, never more
// than five are out, and every queue comes back.
TEST_F(MetalDeviceCacheTest, ConcurrentBorrowersNeverShareAQueue) {
  auto gpu = freshDevice("Cache test busy GPU");
  const std::uint64_t id = gpu->registryID();
  const auto pool = [&] {
    // Borrowing once before the threads start creates the item, so they contend only for queues;
    // giving it back at once leaves all five free for them.
    auto q = cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA16Float);
    cache.returnCommandQueueToCache(q);
    return q;
  }();
  ASSERT_TRUE(pool);
  constexpr int kThreads = 12;
  // Guards holding and mostHeld, the test's own record of which queues are out, kept apart from
  // the cache's marks.
  std::mutex mutex;
  std::set<const MTLCommandQueue*> holding;
  std::size_t mostHeld = 0;
  std::atomic<bool> doubleHeld{false};
  std::atomic<int> borrowed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto q = cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA16Float);
        if (!q) {
          ++refused;
          std::this_thread::yield();
          // A refusal uses up the iteration, which is why borrowed and refused must add up to 12 *
          // 300 = 3600. With 12 threads and five queues, refusals are normal.
          continue;
        }
        ++borrowed;
        {
          std::lock_guard guard(mutex);
          // insert reports false when the pointer is already in the set, meaning another thread
          // holds this queue now.
          if (!holding.insert(q.get()).second) doubleHeld = true;
          mostHeld = std::max(mostHeld, holding.size());
        }
        std::this_thread::yield();
        {
          std::lock_guard guard(mutex);
          // The record must be cleared before the queue goes back. The other way round, another
          // thread could borrow and insert it first, and doubleHeld would be set without a fault
          // in the cache.
          holding.erase(q.get());
        }
        cache.returnCommandQueueToCache(q);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(doubleHeld);
  EXPECT_LE(mostHeld, kMaxCommandQueues);
  EXPECT_EQ(borrowed + refused, kThreads * 300);
  std::vector<std::shared_ptr<MTLCommandQueue>> all;
  // Takes the whole pool without returning anything in between, so a single queue lost by the
  // threads would show as a null.
  for (std::size_t i = 0; i < kMaxCommandQueues; ++i) {
    all.push_back(cache.commandQueueWithRegistryID(id, MTLPixelFormatRGBA16Float));
    EXPECT_TRUE(all.back()) << "every queue came back";
  }
  for (const auto& q : all) cache.returnCommandQueueToCache(q);
}

// Threads asking at the same moment for a pair nobody asked for yet: one item, shared.
TEST_F(MetalDeviceCacheTest, RacingFirstRequestsMakeOneItemPerPair) {
  auto gpu = freshDevice("Cache test racing GPU");
  constexpr int kThreads = 10;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<MTLRenderPipelineState>> pipelines(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      pipelines[t] =
          cache.pipelineStateWithRegistryID(gpu->registryID(), MTLPixelFormatRGBA32Float);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(itemCount(gpu->registryID(), MTLPixelFormatRGBA32Float), 1u);
  for (const auto& p : pipelines) EXPECT_EQ(p, pipelines.front());
  // Needed beside the comparison above, which ten null pipelines would also pass.
  ASSERT_TRUE(pipelines.front());
}

// What the frame render does with the cache, from several threads at once: borrow a queue,
// draw a picture with the item's pipeline into a tile of the matching format, give it back.
TEST_F(MetalDeviceCacheTest, RendersOnManyThreadsThroughBorrowedQueues) {
  auto gpu = freshDevice("Cache test render GPU");
  const std::uint64_t id = gpu->registryID();
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0}, drawn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::uint32_t w = 5 + t, h = 3;
      std::vector<float> rgba(w * h * 4);
      // The offset differs per thread, so element 3 is 3.0 in thread 0 and 4.0 in thread 2; pixels
      // from another thread's picture would not match.
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = float(i) + 0.5f * float(t);
      auto surface = IOSurface::create(
          {.width = w, .height = h, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
      const SurfaceTile tile{surface};
      for (int round = 0; round < 20; ++round) {
        const MTLPixelFormat format = MetalDeviceCache::MTLPixelFormatForImageTile(tile);
        auto queue = cache.commandQueueWithRegistryID(id, format);
        // Eight threads share five queues, so a round may be skipped. That is why the end asks
        // only that something was drawn, not all 160 rounds.
        if (!queue) {
          std::this_thread::yield();
          continue;
        }
        auto device = cache.deviceWithRegistryID(id);
        auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA32Float,
                                                                          w, h, false);
        d.usage = MTLTextureUsageShaderRead;
        auto picture = device->newTextureWithDescriptor(d);
        if (!picture->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, rgba.data(), w * 16)) ++wrong;
        auto buffer = queue->commandBuffer();
        buffer->setLabel("DynamicRegXPC Command Buffer");
        buffer->enqueue();
        MTLRenderPassDescriptor pass;
        // The render target lies over the surface's own memory, so the result can be read through
        // baseAddress afterwards.
        pass.colorAttachments[0].texture = device->newTextureForIOSurface(surface);
        pass.colorAttachments[0].loadAction = MTLLoadActionClear;
        // No picture pixel has this colour, as the components of each rise by 1, so a spot the
        // quad missed fails the comparison.
        pass.colorAttachments[0].clearColor = {1.0, 0.5, 0.0, 1.0};
        auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
        const float W = float(w), H = float(h);
        // Each vertex is x, y and then a texture coordinate, centred on the origin. For w = 5 and
        // h = 3 the first is (2.5, -1.5) with (1, 1); v grows downwards while y grows upwards.
        const float quad[16] = {W / 2, -H / 2, 1, 1, -W / 2, -H / 2, 0, 1,
                                W / 2, H / 2,  1, 0, -W / 2, H / 2,  0, 0};
        const std::uint32_t size[2] = {w, h};
        // The rows are compared bit for bit, so the brightness has to leave the values unchanged.
        const float brightness = 1.0f;
        encoder->setViewport({0, 0, double(W), double(H), -1, 1});
        encoder->setRenderPipelineState(cache.pipelineStateWithRegistryID(id, format));
        encoder->setVertexBytes(quad, sizeof quad, 0);
        encoder->setVertexBytes(size, sizeof size, 1);
        encoder->setFragmentTexture(picture, 0);
        encoder->setFragmentBytes(&brightness, sizeof brightness, 0);
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
        encoder->endEncoding();
        buffer->commit();
        // The pixels and the status may be read only once the GPU has finished; waiting first also
        // means the queue goes back idle.
        buffer->waitUntilCompleted();
        cache.returnCommandQueueToCache(queue);
        if (buffer->status() != MTLCommandBufferStatusCompleted) ++wrong;
        for (std::uint32_t y = 0; y < h; ++y) {
          // Compares row by row because a surface row may be padded beyond the w * 16 bytes of its
          // pixels, while rgba is packed.
          if (std::memcmp(
                  static_cast<const char*>(surface->baseAddress()) + y * surface->bytesPerRow(),
                  rgba.data() + y * w * 4, w * 16) != 0) {
            ++wrong;
          }
        }
        ++drawn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(drawn.load(), 0);
}

}  // namespace
