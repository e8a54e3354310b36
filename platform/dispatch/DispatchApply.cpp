#include <tarvel/dispatch/DispatchApply.h>

#include <tarvel/dispatch/DispatchProcessorCount.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Dispatch {

namespace {

// Shared by the caller and the helpers it posted. A helper that starts after every iteration
// was taken finds nothing left and never touches `body`, which lives only as long as the call.
struct ApplyState {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t iterations = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable allDone;
  std::size_t done = 0;  // guarded by mutex

  void runIterations() noexcept {
    std::size_t ran = 0;
    for (std::size_t i = next.fetch_add(1); i < iterations; i = next.fetch_add(1)) {
      (*body)(i);
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lock(mutex);
    done += ran;
    if (done == iterations) allDone.notify_all();
  }
};

}  // namespace

void apply(std::size_t iterations, const std::function<void(std::size_t)>& body, unsigned width,
           WorkerPool& pool) noexcept {
  if (iterations == 0) return;
  const std::size_t lanes =
      std::min<std::size_t>(iterations, width != 0 ? width : activeProcessorCount());
  if (lanes <= 1) {
    for (std::size_t i = 0; i < iterations; ++i) body(i);
    return;
  }

  std::shared_ptr<ApplyState> state;
  try {
    state = std::make_shared<ApplyState>();
  } catch (...) {
    for (std::size_t i = 0; i < iterations; ++i) body(i);
    return;
  }
  state->body = &body;
  state->iterations = iterations;
  for (std::size_t helper = 1; helper < lanes; ++helper) {
    try {
      pool.post([state] { state->runIterations(); });
    } catch (...) {
      break;  // no room for more help: the caller takes what is left
    }
  }
  state->runIterations();
  std::unique_lock lock(state->mutex);
  state->allDone.wait(lock, [&] { return state->done == iterations; });
}

}  // namespace Dispatch
