// What the Send's frame capture shares with its tests and benchmarks: the writer's error as
// the host and the log see it, and the tuning the Send's movie writer is opened with.
#pragma once

#include <tarvel/avfoundation/NSError.h>
#include <tarvel/fxplug/FxError.h>

#include <cstdint>
#include <functional>
#include <string>

// The writer's error object as an error for the host: its domain, code and text. A writer that
// gave none yields an error in the writer's domain with AVErrorUnknown and no text.
FxError TarvelHostErrorFromWriter(const NSErrorRef& error);
// The error as the log lines show it: Error Domain=D Code=N "text", or (null) for none.
std::string TarvelWriterErrorDescription(const NSErrorRef& error);

// How the Send's movie writer is tuned before it starts writing: by default its own choice of
// encoder threads (one per core up to 4) and no hook; benchmarks and tests set a number of
// threads, or a hook ahead of each frame's encoding (which may hold the encoder). Any thread.
struct TarvelSendWriterTuning {
  int encoderThreads = 0;
  std::function<void(std::int64_t frame)> beforeEncode;
};
TarvelSendWriterTuning TarvelSendWriterTuningNow();
void TarvelSetSendWriterTuningForTesting(TarvelSendWriterTuning tuning);
