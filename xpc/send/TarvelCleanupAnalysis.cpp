// The end of a Send's analysis pass: the movie is finished, checked to cover the whole range,
// handed to After Effects to build a comp from, and left as a pending link that the next bump
// applies to the clip. Every failure goes to tarvelSendFailed; the host always hears YES.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/send/TarvelCompDuration.h>
#include <tarvel/send/TarvelOperationId.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendNames.h>
#include <tarvel/send/TarvelSendWriter.h>

#include <tarvel/avfoundation/AVAssetWriter.h>
#include <tarvel/avfoundation/AVAssetWriterInput.h>
#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/log/SystemLog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// Finishes `writer` and waits for its completion within `wait`; false when it did not come.
// The handler holds its own reference to the semaphore, so a completion after the wait has
// given up does no harm.
bool finishWriting(AVAssetWriter& writer, AVAssetWriterInput* input,
                   std::chrono::milliseconds wait) {
  if (input != nullptr) input->markAsFinished();
  const auto done = Dispatch::Semaphore::make(0);
  writer.finishWritingWithCompletionHandler([done] { done->signal(); });
  return done->waitFor(wait);
}

// The partial movie of a Send that does not hand it to After Effects goes, on every way out.
class PartialMovie {
 public:
  explicit PartialMovie(std::string path) : path_(std::move(path)) {}
  ~PartialMovie() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  PartialMovie(const PartialMovie&) = delete;
  PartialMovie& operator=(const PartialMovie&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Names tried when another process takes the movie's name at the last moment.
constexpr int kMaxPublishTries = 100;

}  // namespace

bool TarvelFCPPlugIn::cleanupAnalysis(FxError*) {
  // A pass this instance never asked for nor began: the instance that did has stopped (its
  // service ended, and the host made this one in its place).
  if (!sendRequested() && !sendBegun() && !sendWriter()) {
    (void)tarvelHostCall(nullptr, TarvelHostError::none(), [&] {
      tarvelSendFailed(kTarvelEffectStoppedText);
      return true;
    });
    return true;
  }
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
  TarvelWriterRef writer = sendWriter();
  const uint32_t n = sendFrames();
  if (!writer) {
    tarvelSendFailed("no frames were written");
    return;
  }

  PartialMovie partial(TarvelPartialMoviePath(sendPath().value_or(std::string())));
  TarvelWriterInputRef input = sendInput();
  TarvelAdaptorRef adaptor = sendAdaptor();
  const std::chrono::milliseconds wait = TarvelSendWriterTuningNow().finishWait;
  const bool finished = finishWriting(*writer, input.get(), wait);
  const bool completed = finished && writer->status() == AVAssetWriterStatusCompleted;
  const NSErrorRef writerError = writer->error();
  setSendWriter(nullptr);
  setSendInput(nullptr);
  setSendAdaptor(nullptr);
  if (!finished) {
    // A writer that hangs (an encoder or a disk that does not answer) would hold the host's
    // analysis thread for as long in its end: it ends on a thread of its own, with the last
    // references. Its partial movie goes now; what the writer still writes goes into the
    // unnamed file, freed when the writer ends.
    Log::systemLog("TARVELFCP send: the movie was not finished within %.1f s; writer given up",
                   std::chrono::duration<double>(wait).count());
    std::thread([w = std::move(writer), i = std::move(input), a = std::move(adaptor)]() mutable {
      a.reset();
      i.reset();
      w.reset();
    }).detach();
  }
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

  // The movie is whole: it takes its name (the next free one, should another process have
  // taken it since).
  for (int tries = 0;; ++tries) {
    const int failure = TarvelPublishMovie(partial.path(), sendPath().value_or(std::string()));
    if (failure == 0) break;
    if (failure != EEXIST || tries == kMaxPublishTries) {
      Log::systemLog("TARVELFCP send: the movie cannot take its name %s: %s",
                     sendPath().value_or(std::string()).c_str(), std::strerror(failure));
      tarvelSendFailed("the movie could not be finished");
      return;
    }
    tarvelPassTakenSendName();
  }
  partial.keep();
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
  if (status == -1 && tarvelCompListed(name)) {
    // The answer was lost (a timeout, a closed connection), not the work: After Effects lists
    // the comp, so the clip links to it as after a success, and a retry makes no duplicate.
    Log::systemLog("TARVELFCP send: After Effects lists comp \"%s\" though its answer was lost",
                   name.c_str());
    status = 0;
  }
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

bool TarvelFCPPlugIn::tarvelCompListed(const std::string& comp) {
  tarvelRefreshCompList();
  std::lock_guard lock(instanceLock_);
  const TarvelOptionalStrings comps = aeComps();
  return comps && std::find(comps->begin(), comps->end(), comp) != comps->end();
}
