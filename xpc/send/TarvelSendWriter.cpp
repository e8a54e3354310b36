#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/menu/TarvelErrorDescription.h>

#include <atomic>

namespace {

std::atomic<int> gTarvelSendEncoderThreads{0};

}  // namespace

FxError TarvelHostErrorFromWriter(const NSErrorRef& error) {
  FxError converted;
  converted.domain = error ? error->domain : std::string(AVFoundationErrorDomain);
  converted.code = error ? error->code : AVErrorUnknown;
  converted.message = error ? error->localizedDescription : std::string();
  return converted;
}

std::string TarvelWriterErrorDescription(const NSErrorRef& error) {
  if (!error) return TarvelErrorDescription(std::nullopt);
  return TarvelErrorDescription(TarvelHostErrorFromWriter(error));
}

int TarvelSendEncoderThreads() noexcept {
  return gTarvelSendEncoderThreads.load(std::memory_order_relaxed);
}

void TarvelSetSendEncoderThreadsForTesting(std::optional<int> threads) noexcept {
  gTarvelSendEncoderThreads.store(threads.value_or(0), std::memory_order_relaxed);
}
