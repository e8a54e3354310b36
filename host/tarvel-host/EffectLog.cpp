/*
 * Turns the effect's log lines into running counts and a few remembered facts. While an EffectLog
 * exists, the log hands its lines to take(), which sorts them by their beginning. Plain counts are
 * atomics, while the last card's message and the send failure marks share one mutex. A caller can
 * take counts() before and after some work and subtract the two to see what that work did.
 */
#include "EffectLog.h"

#include <tarvel/effect/TarvelCountedLines.h>
#include <tarvel/log/SystemLog.h>

namespace TarvelHostTool {
namespace {

// The effect writes these beginnings from the same names.
constexpr std::string_view kFetch = kTarvelLineFetch;
constexpr std::string_view kTile = kTarvelLineTile;
constexpr std::string_view kCard = kTarvelLineCard;
constexpr std::string_view kFetchOk = kTarvelLineFetchOk;
constexpr std::string_view kSendFailed = kTarvelLineSendFailed;

}  // namespace

// For example, 10 tiles, 4 fetches with 1 failure and 2 cards give 10 - (3 + 2) = 5 hits. The
// comparisons stop the unsigned subtractions from wrapping when the counts do not add up.
std::uint64_t LogCounts::cacheHits() const {
  // Every tile drew a frame it fetched, a frame from the cache, or a card.
  const std::uint64_t framesFetched = fetches > fetchFailures ? fetches - fetchFailures : 0;
  const std::uint64_t other = framesFetched + cards;
  return tiles > other ? tiles - other : 0;
}

// `earlier` must be the older snapshot of the same log, or the unsigned differences wrap.
LogCounts LogCounts::operator-(const LogCounts& earlier) const {
  return LogCounts{tiles - earlier.tiles, fetches - earlier.fetches,
                   fetchFailures - earlier.fetchFailures, cards - earlier.cards};
}

EffectLog::EffectLog(Console& console, bool echo, bool syslog) : console_(console), echo_(echo) {
  Log::setSyslogEnabled(syslog);
  Log::setSink([this](std::string_view line) { take(line); });
}

EffectLog::~EffectLog() { Log::setSink({}); }

// The four loads are separate, so a line logged meanwhile may show in one count and not in
// another.
LogCounts EffectLog::counts() const {
  return LogCounts{tiles_.load(), fetches_.load(), fetchFailures_.load(), cards_.load()};
}

std::string EffectLog::lastCardMessage() const {
  std::lock_guard lock(cardMutex_);
  return lastCard_;
}

SendFailureMarks EffectLog::sendFailures() const {
  std::lock_guard lock(cardMutex_);
  return sendFailures_;
}

void EffectLog::take(std::string_view line) {
  if (line.starts_with(kTile)) {
    ++tiles_;
  } else if (line.starts_with(kFetch)) {
    ++fetches_;
    // A fetch line without the success text counts as a failure as well as a fetch.
    if (line.find(kFetchOk) == std::string_view::npos) ++fetchFailures_;
  } else if (line.starts_with(kCard)) {
    ++cards_;
    // "TARVELFCP render slate inst=0x...: MESSAGE"
    const size_t colon = line.find(": ");
    std::lock_guard lock(cardMutex_);
    lastCard_ =
        colon == std::string_view::npos ? std::string(line) : std::string(line.substr(colon + 2));
  } else if (line.starts_with(kSendFailed)) {
    std::lock_guard lock(cardMutex_);
    ++sendFailures_.count;
    sendFailures_.last = std::chrono::steady_clock::now();
  }
  // The branches' locks are already released here, so console output never holds up a reader of
  // the card message.
  if (echo_) console_.err(line);
}

}  // namespace TarvelHostTool
