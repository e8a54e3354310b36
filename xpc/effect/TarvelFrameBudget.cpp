/*
 * Turns the text of an environment variable into a frame budget, falling back to the default
 * budget with a log line when the text cannot be read.
 */
#include <tarvel/effect/TarvelFrameBudget.h>

#include <tarvel/log/SystemLog.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
constexpr std::size_t kMiB = std::size_t(1024) * 1024;
}

std::optional<TarvelFrameBudget> TarvelParseFrameBudget(const char* value) {
  if (value == nullptr || value[0] == '\0') return TarvelFrameBudget{};
  if (std::strcmp(value, "off") == 0) return TarvelFrameBudget{.shared = false, .bytes = 0};
  const char* end = value + std::strlen(value);
  std::uint64_t mib = 0;
  const auto [stop, error] = std::from_chars(value, end, mib);
  // A number followed by anything else, such as 64MB, leaves stop short of end and is refused, not
  // read as 64.
  if (error != std::errc() || stop != end) return std::nullopt;
  // Checked before the product is formed: with a 64-bit size_t, 2^44 MiB would wrap to 0 bytes.
  if (mib > std::numeric_limits<std::size_t>::max() / kMiB) return std::nullopt;
  return TarvelFrameBudget{.shared = true, .bytes = std::size_t(mib) * kMiB};
}

TarvelFrameBudget TarvelFrameBudgetFromEnvironment() {
  const char* value = std::getenv(kTarvelFrameBudgetVariable);
  if (const auto budget = TarvelParseFrameBudget(value)) return *budget;
  Log::systemLog("TARVELFCP frames %s=\"%s\" is neither a whole number of MiB nor off; %zu MiB",
                 kTarvelFrameBudgetVariable, value, kTarvelDefaultFrameBudget / kMiB);
  return TarvelFrameBudget{};
}
