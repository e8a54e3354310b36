/*
 * Exercises the device list and rendering under concurrency. Devices are added from several
 * threads and looked up again, then worker threads draw through queues of their own or share one
 * queue. The workers call the rig helpers, which commit and wait for completion, so a target can
 * be read back straight after each call. Outcomes are gathered in presized slots or atomic
 * counters, and the main thread asserts on them once the threads are joined.
 */
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace MetalTest;

TEST(Device, OneDeviceFromTheStartWithARegistryID) {
  auto first = MTLCreateSystemDefaultDevice();
  ASSERT_TRUE(first);
  EXPECT_NE(first->registryID(), 0u);
  EXPECT_FALSE(first->name().empty());
  const auto all = MTLCopyAllDevices();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), first);
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), first);
}

TEST(Device, DevicesAddedWhileRunningAppearWithTheirOwnIDs) {
  // Sizes and order are later compared with this snapshot, not with fixed numbers, so devices
  // added earlier in the process do no harm.
  const auto before = MTLCopyAllDevices();
  // Sized up front, so each thread writes a slot of its own and the vector never reallocates under
  // them.
  std::vector<std::shared_ptr<MTLDevice>> added(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < added.size(); ++i) {
    threads.emplace_back([&added, i] { added[i] = MTLAddDevice("eGPU " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  const auto after = MTLCopyAllDevices();
  ASSERT_EQ(after.size(), before.size() + added.size());
  // The size check above must come first: std::equal walks before.size() elements of `after`. The
  // threads finish in no fixed order, so the new devices are only searched for, not compared by
  // position.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "order kept";
  std::set<std::uint64_t> ids;
  for (const auto& d : after) ids.insert(d->registryID());
  EXPECT_EQ(ids.size(), after.size());
  for (const auto& d : added) {
    EXPECT_NE(std::find(after.begin(), after.end(), d), after.end());
    EXPECT_EQ(d->newCommandQueue()->device(), d);
  }
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), before.front());
}

// Renders on several threads at once, each through its own queue, each into its own target:
// every result is exact (and the thread sanitizer sees no race in the device).
TEST(Device, ThreadsRenderAtOnceThroughTheirOwnQueues) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = device->newDefaultLibrary();
  auto pipeline =
      makePipeline(library, "vertexShader", "fragmentShader", MTLPixelFormatRGBA16Float);
  ASSERT_TRUE(pipeline);
  constexpr int kThreads = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto queue = device->newCommandQueue();
      // Widths run from 17 to 22, so the threads work on targets of different sizes.
      const std::uint32_t w = 17 + t, h = 9;
      std::vector<float> rgba(w * h * 4);
      // Values are multiples of 1/8 up to 31.25 + 5 = 36.25, which a half holds exactly. At the
      // same index two threads differ by at least 1, so a mixed-up picture shows.
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = float(i % 251) / 8.0f + float(t);
      auto picture = makePicture(device, w, h, rgba);
      for (int round = 0; round < 10; ++round) {
        auto target = makeTexture(device, w, h, MTLPixelFormatRGBA16Float);
        auto buffer = drawPicture(queue, pipeline, target, picture, 1.0f);
        if (buffer->status() != MTLCommandBufferStatusCompleted) ++wrong;
        const auto bytes = readBytes(*target);
        // Component i lies at byte 2i, two bytes per half. The break limits a bad picture to one
        // count per round.
        for (std::size_t i = 0; i < rgba.size(); ++i) {
          std::uint16_t half;
          std::memcpy(&half, &bytes[i * 2], 2);
          if (half != MTLFloatToHalf(rgba[i])) {
            ++wrong;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two threads committing to one queue: each buffer runs once, in enqueue order per queue.
TEST(Device, CommitsFromTwoThreadsToOneQueueAllComplete) {
  auto device = MTLCreateSystemDefaultDevice();
  auto queue = device->newCommandQueue();
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto target = makeTexture(device, 4, 4, MTLPixelFormatBGRA8Unorm);
        // Nothing is drawn; the clear alone must fill the target, giving 4 × 4 pixels × 4 bytes =
        // 64 bytes of 255.
        auto buffer =
            runPass(queue, target, MTLClearColor{1, 1, 1, 1}, [](MTLRenderCommandEncoder&) {});
        if (buffer->status() == MTLCommandBufferStatusCompleted &&
            readBytes(*target) == std::vector<std::uint8_t>(64, 255)) {
          ++completed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two threads with 50 passes each; a pass counts only if its status and its pixels are both
  // right.
  EXPECT_EQ(completed.load(), 100);
}

}  // namespace
