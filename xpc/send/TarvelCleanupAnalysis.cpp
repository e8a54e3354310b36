// The end of a Send's analysis pass: the movie is finished, checked to cover the whole range,
// handed to After Effects to build a comp from, and left as a pending link that the next bump
// applies to the clip. Every failure goes to tarvelSendFailed; the host always hears YES.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/send/TarvelCompDuration.h>
#include <tarvel/send/TarvelOperationId.h>
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/log/SystemLog.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// A finish that has not completed by then counts as failed; the writer carries on alone and
// the movie stays where it is.
constexpr std::chrono::seconds kFinishWait{120};

// Finishes `writer` and waits for its completion within kFinishWait. The handler holds its own
// reference to the semaphore, so a completion after the wait has given up does no harm.
void finishWriting(AVAssetWriter& writer, AVAssetWriterInput* input) {
  if (input != nullptr) input->markAsFinished();
  const auto done = Dispatch::Semaphore::make(0);
  writer.finishWritingWithCompletionHandler([done] { done->signal(); });
  (void)done->waitFor(kFinishWait);
}

}  // namespace

bool TarvelFCPPlugIn::cleanupAnalysis(FxError*) {
  // Whatever happens below, the pass is over. A new Send may start once the hand-off has
  // ended too: until then its status is this Send's.
  setSendRequested(false);
  (void)tarvelHostCall(nullptr, TarvelHostError::none(), [&] {
    tarvelFinishSend();
    return true;
  });
  setSendUnderWay(false);
  return true;
}

void TarvelFCPPlugIn::tarvelFinishSend() {
  const TarvelWriterRef writer = sendWriter();
  const uint32_t n = sendFrames();
  if (!writer) {
    tarvelSendFailed("no frames were written");
    return;
  }

  const TarvelWriterInputRef input = sendInput();
  finishWriting(*writer, input.get());
  const bool completed = writer->status() == AVAssetWriterStatusCompleted;
  const NSErrorRef writerError = writer->error();
  setSendWriter(nullptr);
  setSendInput(nullptr);
  setSendAdaptor(nullptr);
  const CMTime fd = sendFrameDuration();
  const CMTime rd = sendRangeDuration();
  Log::systemLog("TARVELFCP send: wrote %u frames ok=%d err=%s", n, completed ? 1 : 0,
                 TarvelWriterErrorDescription(writerError).c_str());
  if (!completed) {
    tarvelSendFailed("the movie could not be finished");
    return;
  }
  // Exactly the range, or more, passes. The count goes in as a whole number of frames, never
  // wrapped into a negative multiplier.
  const CMTime covered = n > static_cast<uint32_t>(INT32_MAX)
                             ? kCMTimePositiveInfinity
                             : CMTimeMultiply(fd, static_cast<int32_t>(n));
  if (CMTimeCompare(covered, rd) < 0) {
    tarvelSendFailed("the analysis pass was interrupted");
    return;
  }

  tarvelRefreshCompList();
  TarvelOptionalString project;
  uint64_t session = 0;
  {
    std::lock_guard lock(instanceLock_);
    project = aeProject();
    session = aeSession();
  }
  if (!project || project->empty() || session == 0) {
    tarvelSendFailed("open and save a project in After Effects");
    return;
  }

  char operationId[kTarvelOperationIdLength + 1] = {};
  if (!TarvelMakeOperationId(operationId)) {
    tarvelSendFailed("no random source for the operation ID");
    return;
  }
  const std::optional<TarvelCompDuration> duration = TarvelCompDurationFor(rd);
  if (!duration) {
    tarvelSendFailed("the clip is too long for a comp");
    return;
  }
  if (duration->timescale != duration->ruleTimescale) {
    Log::systemLog("TARVELFCP send: duration %lld/%d does not fit at timescale %d, sent as %d/%d",
                   static_cast<long long>(rd.value), rd.timescale, duration->ruleTimescale,
                   duration->value, duration->timescale);
  }

  const std::string name = sendName().value_or(std::string());
  const std::string path = sendPath().value_or(std::string());
  char* reply = nullptr;
  char error[256] = {};
  auto create = [&] {
    return TarvelCreateCompFromFile(name.c_str(), project->c_str(), path.c_str(), session,
                                    operationId, static_cast<int32_t>(sendW()),
                                    static_cast<int32_t>(sendH()), fd.timescale,
                                    static_cast<int32_t>(fd.value), duration->value,
                                    duration->timescale, &reply, error, sizeof error);
  };
  LinkStatus status = create();
  if (status == -1) {
    // A failure in the transport or found by the client: one more try, as the same operation.
    std::free(reply);
    reply = nullptr;
    status = create();
  }
  Log::systemLog("TARVELFCP send: op6 status=%d err=%s reply=%s", static_cast<int>(status), error,
                 reply != nullptr ? reply : "");
  std::free(reply);
  if (status != 0) {
    tarvelSendFailed(std::string("After Effects: ") + error);
    return;
  }

  {
    // The Send links: a frame it refused on the way (the movie still covers the range) is no
    // failure of it.
    std::lock_guard lock(instanceLock_);
    setPendingLinkComp(name);
    setPendingLinkProject(*project);
    setSendStatus(std::nullopt);
    setChoicesDirty(true);
  }
  tarvelRefreshCompList();
  {
    std::lock_guard lock(instanceLock_);
    setChoicesDirty(true);
  }
  tarvelQueueBump();
}
