/*
 * Exercises one cache item by itself: what creation leaves in it, how its command queues are lent
 * and taken back, and how it recognises its own queues. An item is made for a device and a pixel
 * format; queues then leave through getNextFreeCommandQueue and come back through
 * returnCommandQueue. The pool is copied before any borrowing, so the expected order comes from a
 * snapshot while the live state is read afresh.
 */
#include <tarvel/effect/MetalDeviceCacheItem.h>

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(MetalDeviceCacheItem, MadeWithFiveQueuesAndThePipelineForItsFormat) {
  auto device = MTLAddDevice("Item test GPU");
  auto item = MetalDeviceCacheItem::initWithDevice(device, MTLPixelFormatRGBA32Float);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->gpuDevice(), device);
  EXPECT_EQ(item->pixelFormat(), MTLPixelFormatRGBA32Float);
  ASSERT_TRUE(item->pipelineState());
  EXPECT_EQ(item->pipelineState()->label(), "Simple Pipeline");
  EXPECT_EQ(item->pipelineState()->colorAttachmentPixelFormat(), MTLPixelFormatRGBA32Float);
  EXPECT_EQ(item->pipelineState()->device(), device);
  const auto pool = item->commandQueueCache();
  std::set<const MTLCommandQueue*> queues;
  for (const auto& entry : pool) {
    EXPECT_FALSE(entry.inUse);
    ASSERT_TRUE(entry.commandQueue);
    EXPECT_EQ(entry.commandQueue->device(), device);
    queues.insert(entry.commandQueue.get());
  }
  // Equal pointers collapse in the set: five entries sharing one queue would give 1 here.
  EXPECT_EQ(queues.size(), kMaxCommandQueues);
  EXPECT_FALSE(MetalDeviceCacheItem::initWithDevice(nullptr, MTLPixelFormatRGBA16Float));
}

TEST(MetalDeviceCacheItem, QueuesAreHandedOutInPoolOrderAndMarked) {
  auto item = MetalDeviceCacheItem::initWithDevice(MTLCreateSystemDefaultDevice(),
                                                   MTLPixelFormatBGRA8Unorm);
  ASSERT_TRUE(item);
  const auto pool = item->commandQueueCache();
  for (std::size_t i = 0; i < kMaxCommandQueues; ++i) {
    EXPECT_EQ(item->getNextFreeCommandQueue(), pool[i].commandQueue) << "entry " << i;
    EXPECT_TRUE(item->commandQueueCache()[i].inUse);
  }
  EXPECT_FALSE(item->getNextFreeCommandQueue());
  // Entry 3 goes back before entry 1, so reuse in order of return would give 3 first; the requests
  // below expect 1, then 3.
  item->returnCommandQueue(pool[3].commandQueue);
  EXPECT_FALSE(item->commandQueueCache()[3].inUse);
  item->returnCommandQueue(pool[1].commandQueue);
  EXPECT_EQ(item->getNextFreeCommandQueue(), pool[1].commandQueue) << "lowest free entry first";
  EXPECT_EQ(item->getNextFreeCommandQueue(), pool[3].commandQueue);
  EXPECT_FALSE(item->getNextFreeCommandQueue());
}

TEST(MetalDeviceCacheItem, ContainsComparesIdentityAndFollowsAReplacedPool) {
  auto device = MTLCreateSystemDefaultDevice();
  auto item = MetalDeviceCacheItem::initWithDevice(device, MTLPixelFormatRGBA16Float);
  ASSERT_TRUE(item);
  const auto old = item->commandQueueCache();
  for (const auto& entry : old) EXPECT_TRUE(item->containsCommandQueue(entry.commandQueue));
  // A new queue of the same device is still foreign, as membership goes by the queue object.
  EXPECT_FALSE(item->containsCommandQueue(device->newCommandQueue()));
  EXPECT_FALSE(item->containsCommandQueue(nullptr));

  MetalDeviceCacheItem::CommandQueueCache replacement;
  for (auto& entry : replacement) entry.commandQueue = device->newCommandQueue();
  replacement[4].commandQueue = nullptr;  // an entry without a queue is never handed out
  // Only entries 0 to 3 can be lent now, so the fifth request gets nothing although entry 4 was
  // not borrowed.
  item->setCommandQueueCache(replacement);
  EXPECT_FALSE(item->containsCommandQueue(old[0].commandQueue));
  EXPECT_TRUE(item->containsCommandQueue(replacement[2].commandQueue));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(item->getNextFreeCommandQueue(), replacement[i].commandQueue);
  }
  EXPECT_FALSE(item->getNextFreeCommandQueue());
}

}  // namespace
