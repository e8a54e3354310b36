#include <tarvel/watch/TarvelRevisionGate.h>

#include <tarvel/dispatch/DispatchOnce.h>
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/link/TarvelFrameClient.h>

#include <cstdio>
#include <mutex>

std::atomic<double> gTarvelBusyUntil{0.0};

namespace {

constexpr double kBusyHoldSeconds = 2.0;
constexpr size_t kReasonBytes = 256;

}  // namespace

int32_t TarvelGatedRevision(const std::string& comp, const std::optional<std::string>& project,
                            uint64_t* session, uint64_t* revision, char* reason) {
  static Dispatch::OnceFlag once;
  static std::mutex* gate = nullptr;
  // Made once and never destroyed: watch queues may still probe while the process exits.
  Dispatch::once(once, [] { gate = new std::mutex; });

  {
    std::lock_guard lock(*gate);
    const double now = TarvelAbsoluteTime();
    if (now < gTarvelBusyUntil.load()) {
      if (reason != nullptr) std::snprintf(reason, kReasonBytes, "%s", "After Effects is busy");
      return kLinkStatusBusy;
    }
  }

  // The probe waits on the link socket: no lock across it, so instances probe side by side.
  const LinkStatus status = TarvelFetchRevision(comp.c_str(), project ? project->c_str() : "",
                                                session, revision, reason, kReasonBytes);
  if (status != kLinkStatusBusy) return status;

  // Set, not raised: the latest busy answer decides, measured after it came back.
  std::lock_guard lock(*gate);
  gTarvelBusyUntil.store(TarvelAbsoluteTime() + kBusyHoldSeconds);
  return kLinkStatusBusy;
}
