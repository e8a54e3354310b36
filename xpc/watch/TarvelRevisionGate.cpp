#include <tarvel/watch/TarvelRevisionGate.h>

#include <tarvel/dispatch/DispatchOnce.h>
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<double> gTarvelBusyUntil{0.0};

namespace {

constexpr double kBusyHoldSeconds = 2.0;
constexpr size_t kReasonBytes = 256;
// A probe's answer serves the watches of every clip that follows the same comp for this long
// after its request went out: less than the watch's half-second tick, so a clip never sees a
// state older than its own previous tick.
constexpr std::chrono::milliseconds kProbeKept{250};

// The comp address on one socket: what a probe asks.
struct ProbeQuestion {
  std::string socket;
  std::string comp;
  std::string project;
  auto operator<=>(const ProbeQuestion&) const = default;
};

struct ProbeAnswer {
  LinkStatus status = 0;
  uint64_t session = 0;
  uint64_t revision = 0;
  std::array<char, kReasonBytes> reason{};
};

using SharedProbes = TarvelSharedAnswers<ProbeQuestion, ProbeAnswer>;

std::mutex& gateLock() {
  static Dispatch::OnceFlag once;
  static std::mutex* gate = nullptr;
  // Made once and never destroyed: watch queues may still probe while the process exits.
  Dispatch::once(once, [] { gate = new std::mutex; });
  return *gate;
}

SharedProbes& sharedProbes() {
  static Dispatch::OnceFlag once;
  static SharedProbes* probes = nullptr;
  Dispatch::once(once, [] { probes = new SharedProbes(kProbeKept); });
  return *probes;
}

ProbeAnswer probe(const ProbeQuestion& question) {
  ProbeAnswer answer;
  answer.status =
      TarvelFetchRevision(question.comp.c_str(), question.project.c_str(), &answer.session,
                          &answer.revision, answer.reason.data(), answer.reason.size());
  if (answer.status == kLinkStatusBusy) {
    // Set, not raised: the latest busy answer decides, measured after it came back.
    std::lock_guard lock(gateLock());
    gTarvelBusyUntil.store(TarvelAbsoluteTime() + kBusyHoldSeconds);
  }
  return answer;
}

}  // namespace

int32_t TarvelGatedRevision(const std::string& comp, const std::optional<std::string>& project,
                            uint64_t* session, uint64_t* revision, char* reason,
                            uint64_t* lastAnswer) {
  {
    std::lock_guard lock(gateLock());
    const double now = TarvelAbsoluteTime();
    if (now < gTarvelBusyUntil.load()) {
      if (reason != nullptr) std::snprintf(reason, kReasonBytes, "%s", "After Effects is busy");
      return kLinkStatusBusy;
    }
  }

  // The probe waits on the link socket: no lock across it, so instances probe side by side, and
  // those that ask about the same comp at the same moment share one probe.
  SharedProbes::Taken taken;
  try {
    const ProbeQuestion question{Tarvel::defaultSocketPath(), comp, project.value_or("")};
    taken = sharedProbes().take(
        question, lastAnswer != nullptr ? *lastAnswer : 0, [&] { return probe(question); },
        [](const ProbeAnswer& answer) { return answer.status == kLinkStatusOk; });
  } catch (...) {
  }
  if (!taken.answer) {
    if (reason != nullptr) std::snprintf(reason, kReasonBytes, "%s", "out of memory");
    return kLinkStatusClientFailure;
  }
  if (lastAnswer != nullptr) *lastAnswer = taken.serial;
  const ProbeAnswer& answer = *taken.answer;
  if (answer.status != kLinkStatusOk) {
    if (reason != nullptr) std::memcpy(reason, answer.reason.data(), kReasonBytes);
    return answer.status;
  }
  if (session != nullptr) *session = answer.session;
  if (revision != nullptr) *revision = answer.revision;
  return kLinkStatusOk;
}
