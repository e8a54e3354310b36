// Waiting in tests for something that happens on another thread or in another process.
//
// A wait has a generous deadline that only a fault reaches: the test then fails by the state it
// finds, not by how long things took. How fast things happen is for the benchmarks.
#pragma once

#include <chrono>
#include <thread>

namespace Tarvel::Testing {

// Long enough that no loaded machine reaches it unless something is broken.
inline constexpr std::chrono::seconds kFaultDeadline{30};

// Polls `predicate` every `interval` until it holds (true) or `deadline` has passed (false; the
// predicate is tried once more at the end).
template <class Predicate>
[[nodiscard]] bool waitUntil(Predicate&& predicate,
                             std::chrono::steady_clock::duration deadline = kFaultDeadline,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace Tarvel::Testing
