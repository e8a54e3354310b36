// What the Send's frame capture shares with its tests and benchmarks: the writer's error as
// the host and the log see it, and the encoder threads the Send's movie writer is opened with.
#pragma once

#include <tarvel/avfoundation/NSError.h>
#include <tarvel/fxplug/FxError.h>

#include <optional>

// The writer's error object as an error for the host: its domain, code and text. A writer that
// gave none yields an error in the writer's domain with AVErrorUnknown and no text.
FxError TarvelHostErrorFromWriter(const NSErrorRef& error);
// The error as the log lines show it: Error Domain=D Code=N "text", or (null) for none.
std::string TarvelWriterErrorDescription(const NSErrorRef& error);

// Encoder threads of the Send's movie writer: 0, the writer's own choice (one per core up to
// 4), unless a benchmark or test asks for a number. Any thread.
int TarvelSendEncoderThreads() noexcept;
void TarvelSetSendEncoderThreadsForTesting(std::optional<int> threads) noexcept;
