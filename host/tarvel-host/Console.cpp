/*
 * Writes a run's output lines and its progress bar to the terminal. Printing erases the bar,
 * writes the line and redraws the bar from its stored text, all under one mutex, which the private
 * drawing methods expect to be held already. The bar's text is built separately, without shared
 * state.
 */
#include "Console.h"

#include <unistd.h>

#include <cstdio>

namespace TarvelHostTool {

Console::Console() : progressAllowed_(::isatty(STDERR_FILENO) == 1) {}

void Console::out(std::string_view line) {
  std::lock_guard lock(mutex_);
  clearBarLocked();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed before the bar is redrawn: the two streams are buffered apart, and the line could
  // otherwise reach a shared terminal after the bar.
  std::fflush(stdout);
  drawBarLocked();
}

void Console::err(std::string_view line) {
  std::lock_guard lock(mutex_);
  clearBarLocked();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  drawBarLocked();
}

void Console::progress(std::string text) {
  if (!progressAllowed_) return;
  std::lock_guard lock(mutex_);
  bar_ = std::move(text);
  drawBarLocked();
}

void Console::endProgress() {
  std::lock_guard lock(mutex_);
  clearBarLocked();
  bar_.clear();
}

void Console::clearBarLocked() {
  if (!barDrawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  barDrawn_ = false;
}

void Console::drawBarLocked() {
  if (!progressAllowed_ || bar_.empty()) return;
  std::fprintf(stderr, "\r\033[K%s", bar_.c_str());
  std::fflush(stderr);
  barDrawn_ = true;
}

std::string progressText(long long done, long long total, double millisecondsPerFrame, int width) {
  // 5 of 10 frames at width 30 fills 15 cells; a total of 0 shows a full bar instead of dividing
  // by zero.
  const long long filled = total > 0 ? done * width / total : width;
  std::string text = "[";
  for (int i = 0; i < width; ++i) text += i < filled ? '#' : '-';
  char tail[96];
  if (done > 0) {
    std::snprintf(tail, sizeof tail, "] %lld/%lld frames  %.1f ms/frame", done, total,
                  millisecondsPerFrame);
  } else {
    std::snprintf(tail, sizeof tail, "] %lld/%lld frames", done, total);
  }
  return text + tail;
}

}  // namespace TarvelHostTool
