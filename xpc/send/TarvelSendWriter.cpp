/*
 * Turns the movie writer's error into what the host and the log take, and keeps one tuning for the
 * whole process behind a lock. Readers get their own copy, so a later set does not alter a tuning
 * already taken.
 */
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/menu/TarvelErrorDescription.h>

#include <mutex>
#include <utility>

namespace {

std::mutex gTarvelSendWriterTuningLock;
TarvelSendWriterTuning gTarvelSendWriterTuning;

}  // namespace

FxError TarvelHostErrorFromWriter(const NSErrorRef& error) {
  FxError converted;
  converted.domain = error ? error->domain : std::string(AVFoundationErrorDomain);
  converted.code = error ? error->code : AVErrorUnknown;
  converted.message = error ? error->localizedDescription : std::string();
  return converted;
}

std::string TarvelWriterErrorDescription(const NSErrorRef& error) {
  // Comes before the conversion, which would turn a missing error into AVErrorUnknown.
  if (!error) return TarvelErrorDescription(std::nullopt);
  return TarvelErrorDescription(TarvelHostErrorFromWriter(error));
}

TarvelSendWriterTuning TarvelSendWriterTuningNow() {
  std::lock_guard lock(gTarvelSendWriterTuningLock);
  return gTarvelSendWriterTuning;
}

void TarvelSetSendWriterTuningForTesting(TarvelSendWriterTuning tuning) {
  std::lock_guard lock(gTarvelSendWriterTuningLock);
  gTarvelSendWriterTuning = std::move(tuning);
}
