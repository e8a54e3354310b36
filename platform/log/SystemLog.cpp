#include "SystemLog.h"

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

}  // namespace

void systemLog(const char* format, ...) {
  // Most lines fit the stack buffer; only longer ones cost an allocation.
  char stackBuffer[1024];
  std::string longLine;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
  va_end(args);
  std::string_view line;
  if (needed < 0) {
    line = "TARVELFCP log format failed";
  } else if (static_cast<size_t>(needed) < sizeof stackBuffer) {
    line = std::string_view(stackBuffer, static_cast<size_t>(needed));
  } else {
    longLine.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(longLine.data(), longLine.size(), format, again);
    longLine.resize(static_cast<size_t>(needed));
    line = longLine;
  }
  va_end(again);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);

  if (gSyslogEnabled.load(std::memory_order_relaxed)) {
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  }
  std::lock_guard lock(sinkMutex());
  if (currentSink()) currentSink()(line);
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
