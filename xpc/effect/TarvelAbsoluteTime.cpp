/*
 * Returns monotonic clock time in seconds, unless a stored test value overrides it for all
 * threads.
 */
#include <tarvel/effect/TarvelAbsoluteTime.h>

#include <atomic>
#include <cmath>
#include <ctime>

namespace {
// NaN: no test value set.
std::atomic<double> gTestAbsoluteTime{std::nan("")};
}  // namespace

double TarvelAbsoluteTime() noexcept {
  const double test = gTestAbsoluteTime.load(std::memory_order_relaxed);
  if (!std::isnan(test)) return test;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 500000000 ns give 2.5.
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void TarvelSetAbsoluteTimeForTesting(std::optional<double> seconds) noexcept {
  // An empty optional stores NaN, which puts readers back on the clock.
  gTestAbsoluteTime.store(seconds.value_or(std::nan("")), std::memory_order_relaxed);
}
