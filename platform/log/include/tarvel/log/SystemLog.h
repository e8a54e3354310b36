// The system log: every diagnostic of the service is one line, beginning "TARVELFCP " and a
// topic, written with systemLog(). Lines go to syslog and, when one is installed, to an
// in-process sink (the host stand-in and tests install one to see the lines). A sink must not
// log itself.
// Thread-safe: any thread may log at any time; sinks are called on the logging thread, one line
// at a time, never while a sink is being replaced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Log {

// Formats one line (printf rules) and writes it. A trailing newline is not needed. Never
// throws: a line that cannot be kept whole is cut, or lost to a sink that fails.
void systemLog(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Hands a line that another process has already written to its own log (a service's line, as
// its host receives it) to the sink only.
void deliverToSink(std::string_view line) noexcept;

// Sinks see each line without a trailing newline. Installing one replaces the previous one;
// an empty function removes it.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

// Whether lines also go to syslog (on by default). Tests and the host stand-in's quiet mode
// switch it off so that a run does not flood the machine's log.
void setSyslogEnabled(bool enabled);

// Collects every line written while it lives; installs itself as the sink and restores the
// previous sink when it goes.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that begin with `prefix`.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace Log
