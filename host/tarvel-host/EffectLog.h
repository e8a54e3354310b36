// Where the effect's "TARVELFCP ..." lines go during a tarvel-host run, and what the render
// learns from them. The service logs to the system log; a command-line run does not, unless
// asked (--syslog): a script rendering thousands of frames would flood the machine's log.
// With --log every line is printed to standard error as it happens. Either way the lines are
// counted: "TARVELFCP fetch ..." is a frame fetched from After Effects, "TARVELFCP render
// inst=..." a tile drawn, "TARVELFCP render slate ..." a tile that got a placeholder card,
// "TARVELFCP send failed: ..." a Send failure recorded (the effect queues the bump that shows it
// right after the line).
//
// Threads: the sink runs on whichever thread logs (tile threads at once, one line at a time);
// the counters are atomic and the last card message is guarded by a mutex.
#pragma once

#include "Console.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace TarvelHostTool {

struct LogCounts {
  std::uint64_t tiles = 0;    // "TARVELFCP render inst=" lines
  std::uint64_t fetches = 0;  // "TARVELFCP fetch " lines
  std::uint64_t fetchFailures = 0;
  std::uint64_t cards = 0;  // "TARVELFCP render slate " lines

  // Tiles that drew neither a frame they fetched nor a card took the cached frame.
  std::uint64_t cacheHits() const;
  LogCounts operator-(const LogCounts& earlier) const;
};

// The Send failures logged so far, and when the last one was (on the steady clock).
struct SendFailureMarks {
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last;
};

class EffectLog {
 public:
  // Installs itself as the log sink and sets syslog as asked; removes the sink when it goes.
  EffectLog(Console& console, bool echo, bool syslog);
  ~EffectLog();
  EffectLog(const EffectLog&) = delete;
  EffectLog& operator=(const EffectLog&) = delete;

  LogCounts counts() const;
  // The message of the last card line ("no comp chosen", "comp "Main": connect failed: ...").
  std::string lastCardMessage() const;
  SendFailureMarks sendFailures() const;

 private:
  void take(std::string_view line);

  Console& console_;
  const bool echo_;
  std::atomic<std::uint64_t> tiles_{0};
  std::atomic<std::uint64_t> fetches_{0};
  std::atomic<std::uint64_t> fetchFailures_{0};
  std::atomic<std::uint64_t> cards_{0};
  mutable std::mutex cardMutex_;  // also guards sendFailures_
  std::string lastCard_;
  SendFailureMarks sendFailures_;
};

}  // namespace TarvelHostTool
