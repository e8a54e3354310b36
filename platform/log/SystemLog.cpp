#include <tarvel/log/SystemLog.h>

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace Log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& currentSink() {
  static Sink sink;
  return sink;
}

std::atomic<bool> gSyslogEnabled{true};

// Formats into the stack buffer, or into `longLine` when the line is longer; the view is valid
// while `stackBuffer` and `longLine` are.
__attribute__((format(printf, 3, 0))) std::string_view formatLine(char (&stackBuffer)[1024],
                                                                  std::string& longLine,
                                                                  const char* format,
                                                                  va_list args) {
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
  std::string_view line;
  if (needed < 0) {
    line = "TARVELFCP log format failed";
  } else if (static_cast<size_t>(needed) < sizeof stackBuffer) {
    line = std::string_view(stackBuffer, static_cast<size_t>(needed));
  } else {
    try {
      longLine.resize(static_cast<size_t>(needed) + 1);
      std::vsnprintf(longLine.data(), longLine.size(), format, again);
      longLine.resize(static_cast<size_t>(needed));
      line = longLine;
    } catch (...) {
      // No memory for the whole line: the part that fitted the stack buffer goes out.
      line = std::string_view(stackBuffer, sizeof stackBuffer - 1);
    }
  }
  va_end(again);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

void systemLog(const char* format, ...) noexcept {
  // Most lines fit the stack buffer; only longer ones cost an allocation.
  char stackBuffer[1024];
  std::string longLine;
  va_list args;
  va_start(args, format);
  const std::string_view line = formatLine(stackBuffer, longLine, format, args);
  va_end(args);

  if (gSyslogEnabled.load(std::memory_order_relaxed)) {
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  }
  // Logging is what error paths, catch blocks and destructors do last: a sink that fails (out of
  // memory keeping the line) loses that line for itself and never throws into the caller.
  try {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) currentSink()(line);
  } catch (...) {
  }
}

void deliverToSink(std::string_view line) noexcept {
  try {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) currentSink()(line);
  } catch (...) {
  }
}

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

void setSyslogEnabled(bool enabled) { gSyslogEnabled.store(enabled, std::memory_order_relaxed); }

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(sinkMutex());
  previous_ = std::move(currentSink());
  currentSink() = [state = state_](std::string_view line) {
    std::lock_guard stateLock(state->mutex);
    state->lines.emplace_back(line);
  };
}

Capture::~Capture() {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(previous_);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> Capture::linesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& line : state_->lines) {
    if (std::string_view(line).starts_with(prefix)) out.push_back(line);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace Log
