// What the Send's frame capture shares with its tests and benchmarks: the writer's error as
// the host and the log see it, and the tuning the Send's movie writer is opened with.
#pragma once

#include <tarvel/avfoundation/NSError.h>
#include <tarvel/fxplug/FxError.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The writer's error object as an error for the host: its domain, code and text. A writer that
// gave none yields an error in the writer's domain with AVErrorUnknown and no text.
FxError TarvelHostErrorFromWriter(const NSErrorRef& error);
// The error as the log lines show it: Error Domain=D Code=N "text", or (null) for none.
std::string TarvelWriterErrorDescription(const NSErrorRef& error);

// How the Send's movie writer is tuned before it starts writing: by default its own choice of
// encoder threads (one per core up to 4), no hook, and 120 s for the finish; benchmarks and
// tests set a number of threads, a hook ahead of each frame's encoding (which may hold the
// encoder), or a shorter finish. Any thread.
struct TarvelSendWriterTuning {
  int encoderThreads = 0;
  std::function<void(std::int64_t frame)> beforeEncode;
  // How long the cleanup waits for the movie to be finished before it gives the writer up.
  std::chrono::milliseconds finishWait{120000};
};
TarvelSendWriterTuning TarvelSendWriterTuningNow();
void TarvelSetSendWriterTuningForTesting(TarvelSendWriterTuning tuning);
