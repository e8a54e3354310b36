/*
 * Checks pixel buffers, whose memory can be reached only under a lock, and the pool that recycles
 * them. A buffer wraps an IOSurface, and the pool hands it out as a shared_ptr; dropping the last
 * reference makes the surface free again, and a later request gets it back with its old bytes. The
 * tests compare IOSurface pointers to tell a reused surface from a new one, and count open
 * descriptors to show that nothing stays behind.
 */
#include <tarvel/surface/CVPixelBufferPool.h>
#include "OpenFdCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr CVPixelBufferPoolAttributes kMovieFrames{
    .width = 6, .height = 4, .pixelFormat = kCVPixelFormatType_64ARGB};

TEST(CVPixelBuffer, BaseAddressOnlyWhileLockedAndUnlocksMustMatch) {
  std::shared_ptr<CVPixelBuffer> buffer;
  ASSERT_EQ(CVPixelBuffer::create(6, 4, kCVPixelFormatType_64ARGB, &buffer), kCVReturnSuccess);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width(), 6u);
  EXPECT_EQ(buffer->height(), 4u);
  EXPECT_EQ(buffer->pixelFormatType(), kCVPixelFormatType_64ARGB);
  // At least 6 pixels of 8 bytes, 48; the row may be longer through padding.
  EXPECT_GE(buffer->bytesPerRow(), 6u * 8);
  EXPECT_EQ(buffer->baseAddress(), nullptr);

  const std::uint32_t seed = buffer->ioSurface()->seed();
  ASSERT_EQ(buffer->lockBaseAddress(0), kCVReturnSuccess);
  ASSERT_NE(buffer->baseAddress(), nullptr);
  EXPECT_EQ(buffer->baseAddress(), buffer->ioSurface()->baseAddress());
  // An unlock must name the kind of lock held. The refused call releases nothing, as the matching
  // unlock after it still succeeds.
  EXPECT_EQ(buffer->unlockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnInvalidArgument);
  ASSERT_EQ(buffer->unlockBaseAddress(0), kCVReturnSuccess);
  EXPECT_EQ(buffer->baseAddress(), nullptr);
  EXPECT_NE(buffer->ioSurface()->seed(), seed);  // a write lock ended
  EXPECT_EQ(buffer->unlockBaseAddress(0), kCVReturnInvalidArgument);

  ASSERT_EQ(buffer->lockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_NE(buffer->baseAddress(), nullptr);
  ASSERT_EQ(buffer->unlockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
}

TEST(CVPixelBuffer, CreateRefusesBadArguments) {
  std::shared_ptr<CVPixelBuffer> buffer;
  EXPECT_EQ(CVPixelBuffer::create(6, 4, fourCharCode("zzzz"), &buffer),
            kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBuffer::create(0, 4, kCVPixelFormatType_64ARGB, &buffer), kCVReturnInvalidSize);
  EXPECT_EQ(CVPixelBuffer::create(6, 4, kCVPixelFormatType_64ARGB, nullptr),
            kCVReturnInvalidArgument);
  // The failed calls above left the output pointer empty, so a caller may test either the result
  // code or the pointer.
  EXPECT_FALSE(buffer);
  EXPECT_FALSE(CVPixelBuffer::createWithIOSurface(nullptr));
}

TEST(CVPixelBufferPool, InvalidAttributesGiveNoPool) {
  EXPECT_FALSE(CVPixelBufferPool::create(
      {.width = 0, .height = 4, .pixelFormat = kCVPixelFormatType_64ARGB}));
  EXPECT_FALSE(
      CVPixelBufferPool::create({.width = 4, .height = 4, .pixelFormat = fourCharCode("zzzz")}));
}

TEST(CVPixelBufferPool, ReleasedBuffersComeBackWithTheirContents) {
  const std::size_t fdsBefore = openFdCount();
  {
    // The pool and its buffers live inside this block, so they are gone before descriptors are
    // counted again.
    auto pool = CVPixelBufferPool::create(kMovieFrames);
    ASSERT_TRUE(pool);
    std::shared_ptr<CVPixelBuffer> a, b;
    ASSERT_EQ(pool->createPixelBuffer(&a), kCVReturnSuccess);
    ASSERT_EQ(pool->createPixelBuffer(&b), kCVReturnSuccess);
    EXPECT_NE(a->ioSurface(), b->ioSurface());
    EXPECT_EQ(a->width(), 6u);
    EXPECT_EQ(a->pixelFormatType(), kCVPixelFormatType_64ARGB);
    EXPECT_EQ(pool->freeBufferCount(), 0u);

    ASSERT_EQ(a->lockBaseAddress(0), kCVReturnSuccess);
    std::memset(a->baseAddress(), 0x5A, a->dataSize());
    ASSERT_EQ(a->unlockBaseAddress(0), kCVReturnSuccess);
    // A raw pointer, used only for comparison, so the test holds no reference of its own to the
    // surface.
    const IOSurface* surfaceOfA = a->ioSurface().get();
    // Dropping the last reference is what returns the buffer; there is no separate call for it.
    a.reset();
    EXPECT_EQ(pool->freeBufferCount(), 1u);

    std::shared_ptr<CVPixelBuffer> again;
    ASSERT_EQ(pool->createPixelBuffer(&again), kCVReturnSuccess);
    EXPECT_EQ(again->ioSurface().get(), surfaceOfA);
    EXPECT_EQ(pool->freeBufferCount(), 0u);
    ASSERT_EQ(again->lockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // Reused memory is not cleared, and the last byte stands for the whole fill. Code that needs a
    // blank frame has to write it itself.
    EXPECT_EQ(static_cast<const std::uint8_t*>(again->baseAddress())[again->dataSize() - 1], 0x5A);
    ASSERT_EQ(again->unlockBaseAddress(kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);

    again.reset();
    b.reset();
    EXPECT_EQ(pool->freeBufferCount(), 2u);
    // Lets go of the idle buffers; the pool itself stays usable until the block ends.
    pool->flush();
    EXPECT_EQ(pool->freeBufferCount(), 0u);
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(CVPixelBufferPool, ABufferDroppedLockedIsNotHandedOutAgain) {
  auto pool = CVPixelBufferPool::create(kMovieFrames);
  ASSERT_TRUE(pool);
  std::shared_ptr<CVPixelBuffer> buffer;
  ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
  ASSERT_EQ(buffer->lockBaseAddress(0), kCVReturnSuccess);
  buffer.reset();
  // A buffer dropped under a lock does not join the free ones, so the next taker cannot receive
  // memory that is still locked.
  EXPECT_EQ(pool->freeBufferCount(), 0u);
  ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
  EXPECT_FALSE(buffer->isLocked());
}

TEST(CVPixelBufferPool, BuffersMayOutliveTheirPool) {
  const std::size_t fdsBefore = openFdCount();
  std::shared_ptr<CVPixelBuffer> buffer;
  {
    auto pool = CVPixelBufferPool::create(kMovieFrames);
    ASSERT_TRUE(pool);
    // The pool goes at the end of this block while the buffer is still held; locking, writing and
    // dropping it must all work without the pool.
    ASSERT_EQ(pool->createPixelBuffer(&buffer), kCVReturnSuccess);
  }
  ASSERT_EQ(buffer->lockBaseAddress(0), kCVReturnSuccess);
  std::memset(buffer->baseAddress(), 1, buffer->dataSize());
  ASSERT_EQ(buffer->unlockBaseAddress(0), kCVReturnSuccess);
  buffer.reset();
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// Many threads take and drop buffers at once: no buffer is ever held by two of them, and the
// pool never makes more buffers than were held at the same time.
TEST(CVPixelBufferPool, ConcurrentTakersNeverShareABuffer) {
  auto pool = CVPixelBufferPool::create(kMovieFrames);
  ASSERT_TRUE(pool);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Guards the two sets only. Calls into the pool stay outside it, so the threads really do
  // compete there.
  std::mutex mutex;
  std::set<const IOSurface*> held, everSeen;
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_ptr<CVPixelBuffer> buffer;
        if (pool->createPixelBuffer(&buffer) != kCVReturnSuccess) continue;
        const IOSurface* s = buffer->ioSurface().get();
        {
          std::lock_guard guard(mutex);
          // insert reports false when the surface is already in the set, which means another
          // thread holds it at this moment.
          if (!held.insert(s).second) shared = true;
          everSeen.insert(s);
        }
        // Gives other threads a chance to run while this one still holds its buffer, so that
        // holdings overlap.
        std::this_thread::yield();
        {
          std::lock_guard guard(mutex);
          // Has to happen before the buffer is dropped at the end of the round. The other way
          // round, another thread could be given the surface while it is still listed here, and a
          // proper reuse would look like sharing.
          held.erase(s);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(shared);
  // Each thread holds one buffer at a time, so eight surfaces are enough however many rounds run.
  EXPECT_LE(everSeen.size(), std::size_t(kThreads));
  // After the joins nothing is held, so each surface seen must be back in the pool, and counted
  // once.
  EXPECT_EQ(pool->freeBufferCount(), everSeen.size());
}

}  // namespace
