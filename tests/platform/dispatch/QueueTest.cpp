#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchWorkerPool.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Dispatch::Queue;
using Dispatch::Semaphore;
using Dispatch::WorkerPool;

// Only reached when something is broken; keeps a fault from hanging the suite.
constexpr auto kQueueWait = Tarvel::Testing::kFaultDeadline;

TEST(DispatchQueue, ItemsOfEachQueueRunInOrderAndNeverOverlap) {
  constexpr int kQueues = 64;
  constexpr int kItems = 400;
  struct Track {
    std::shared_ptr<Queue> queue;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offQueue{false};
    std::vector<int> seen;  // written only by the queue's items
  };
  std::vector<std::unique_ptr<Track>> tracks;
  for (int i = 0; i < kQueues; ++i) {
    tracks.push_back(std::make_unique<Track>());
    tracks.back()->queue = Queue::make("tarvel.test.serial");
  }
  // Interleaved, so that all queues compete for the shared workers at once.
  for (int item = 0; item < kItems; ++item) {
    for (auto& track : tracks) {
      track->queue->async([t = track.get(), item] {
        if (t->inFlight.fetch_add(1) != 0) t->overlapped = true;
        if (!t->queue->isCurrent()) t->offQueue = true;
        t->seen.push_back(item);
        std::this_thread::yield();  // widen the window in which an overlap would show
        t->inFlight.fetch_sub(1);
      });
    }
  }
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  for (size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE("queue " + std::to_string(i));
    Track& track = *tracks[i];
    track.queue->sync([] {});  // after every item above
    EXPECT_FALSE(track.overlapped);
    EXPECT_FALSE(track.offQueue);
    EXPECT_EQ(track.seen, expected);
  }
}

TEST(DispatchQueue, AThousandQueuesShareABoundedNumberOfThreads) {
  constexpr int kQueues = 1000;
  WorkerPool threeWorkers(3, 3);
  struct Row {
    const char* name;
    WorkerPool* pool;
  };
  for (const Row& row :
       {Row{"shared pool", &WorkerPool::shared()}, Row{"pool of three", &threeWorkers}}) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto done = Semaphore::make(0);
    std::vector<std::shared_ptr<Queue>> queues;
    for (int i = 0; i < kQueues; ++i) {
      queues.push_back(Queue::make("tarvel.fcp.watch", *row.pool));
      for (int k = 0; k < 3; ++k) {
        queues.back()->async([&mutex, &threads] {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        });
      }
      queues.back()->async([done] { done->signal(); });
    }
    for (int i = 0; i < kQueues; ++i) ASSERT_TRUE(done->waitFor(kQueueWait));
    std::lock_guard lock(mutex);
    EXPECT_LE(threads.size(), row.pool->maxThreads());
    EXPECT_LE(row.pool->threadCount(), row.pool->maxThreads());
    EXPECT_LT(row.pool->maxThreads(), static_cast<unsigned>(kQueues) / 4);
  }
}

TEST(DispatchQueue, SyncRunsAfterEarlierItemsAndReturnsTheirResult) {
  auto queue = Queue::make("tarvel.fcp.bump");
  EXPECT_EQ(queue->label(), "tarvel.fcp.bump");
  std::vector<int> order;  // touched only on the queue
  auto gate = Semaphore::make(0);
  queue->async([&] {
    EXPECT_TRUE(gate->waitFor(kQueueWait));  // keeps the queue busy so that the sync has to wait
    order.push_back(0);
  });
  for (int i = 1; i < 50; ++i) queue->async([&order, i] { order.push_back(i); });
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate->signal();
  });
  const size_t seen = queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    order.push_back(50);
    queue->async([&order] { order.push_back(51); });  // must run once the sync lets go
    return order.size();
  });
  opener.join();
  EXPECT_EQ(seen, 51u);

  // An idle queue runs the block right on the calling thread.
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(queue->sync([] { return std::this_thread::get_id(); }), caller);

  std::vector<int> expected(52);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(queue->sync([&] { return order; }), expected);
  EXPECT_EQ(Queue::current(), nullptr);
}

TEST(DispatchQueue, SyncOntoAQueueThisThreadRunsThrowsInsteadOfDeadlocking) {
  auto a = Queue::make("tarvel.test.a");
  auto b = Queue::make("tarvel.test.b");
  std::atomic<int> refused{0};
  std::string text;
  auto expectRefused = [&] {
    try {
      a->sync([] {});
    } catch (const std::logic_error& error) {
      ++refused;
      text = error.what();
    }
  };
  a->async(expectRefused);  // from an async item of the queue
  a->async([&] {            // from a nested sync further in
    b->sync([&] {
      EXPECT_EQ(Queue::current(), b.get());
      expectRefused();
    });
    EXPECT_EQ(Queue::current(), a.get());
  });
  a->sync(expectRefused);  // from a sync block of the queue
  EXPECT_EQ(refused, 3);
  EXPECT_NE(text.find("tarvel.test.a"), std::string::npos) << text;
  // Nothing was left holding either queue.
  EXPECT_EQ(a->sync([] { return 7; }), 7);
  EXPECT_EQ(b->sync([] { return 8; }), 8);
}

TEST(DispatchQueue, ExceptionsReachTheSyncCallerAndAreLoggedForAsync) {
  Log::setSyslogEnabled(false);
  Log::Capture capture;
  auto queue = Queue::make("tarvel.test.throw");
  EXPECT_THROW(queue->sync([]() -> int { throw std::runtime_error("sync boom"); }),
               std::runtime_error);
  queue->async([] { throw std::runtime_error("async boom"); });
  EXPECT_EQ(queue->sync([] { return 5; }), 5);  // the queue goes on after both
  EXPECT_EQ(capture.linesStartingWith("TARVELFCP dispatch"),
            std::vector<std::string>{
                "TARVELFCP dispatch: block on queue tarvel.test.throw threw: async boom"});
}

TEST(DispatchQueue, StaysAliveWhileItHasPendingWork) {
  auto done = Semaphore::make(0);
  std::weak_ptr<Queue> weak;
  {
    auto queue = Queue::make("tarvel.test.orphan");
    weak = queue;
    queue->async([] { std::this_thread::sleep_for(10ms); });
    queue->async([done] { done->signal(); });
  }  // the only outside reference is gone before the items run
  ASSERT_TRUE(done->waitFor(kQueueWait));
  // The drain job lets go of the queue right after its last item.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return weak.expired(); }));
}

TEST(DispatchWorkerPool, GrowsWhenEveryWorkerIsBlocked) {
  // One core worker: the item on `a` blocks it until the item on `b` runs, which needs a second.
  WorkerPool pool(1, 2);
  auto a = Queue::make("tarvel.test.blocked", pool);
  auto b = Queue::make("tarvel.test.rescuer", pool);
  auto released = Semaphore::make(0);
  bool gotIt = false;
  a->async([&] { gotIt = released->waitFor(kQueueWait); });
  b->async([released] { released->signal(); });
  a->sync([] {});
  EXPECT_TRUE(gotIt);
  EXPECT_EQ(pool.threadCount(), 2u);
}

}  // namespace
