/*
 * The handler writes a byte to a pipe, because a signal handler may make only async-signal-safe
 * calls, and write is one.
 */
#include "FxEndSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The write end of the pipe the end signals are reported through (any thread may take them).
int gEndSignalPipe = -1;
struct sigaction gPreviousTerm {};
struct sigaction gPreviousInt {};

void onEndSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking, so when it is full the write fails instead of hanging the
  // interrupted thread.
  if (gEndSignalPipe >= 0) (void)!write(gEndSignalPipe, &byte, 1);
  errno = saved;
}

}  // namespace

FxEndSignals::FxEndSignals() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  gEndSignalPipe = pipe_[1];
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, &gPreviousTerm);
  sigaction(SIGINT, &action, &gPreviousInt);
}

FxEndSignals::~FxEndSignals() {
  if (pipe_[0] < 0) return;
  // The old handlers return before the pipe closes, so a late signal can't write to a closed fd.
  sigaction(SIGTERM, &gPreviousTerm, nullptr);
  sigaction(SIGINT, &gPreviousInt, nullptr);
  gEndSignalPipe = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}
