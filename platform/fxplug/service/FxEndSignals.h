// SIGTERM and SIGINT, the signals a host ends its service with, turned into a readable fd while
// an FxEndSignals lives (the previous handlers come back when it goes). One at a time.
#pragma once

class FxEndSignals {
 public:
  FxEndSignals();
  ~FxEndSignals();
  FxEndSignals(const FxEndSignals&) = delete;
  FxEndSignals& operator=(const FxEndSignals&) = delete;

  // Readable once an end signal has arrived; -1 when the pipe could not be made (then the
  // signals keep their previous handlers).
  int fd() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
};
