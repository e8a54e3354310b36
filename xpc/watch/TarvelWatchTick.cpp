// One tick of the watch: probe the linked comp through the revision gate, keep the watch state,
// move the target generation and queue a bump when the clip must change.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/watch/TarvelHostFocus.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <tarvel/wire/LinkStatus.h>

#include <mutex>

namespace {

// The comp list is refreshed, and a bump queued, on every eighth tick.
constexpr uint32_t kPeriodicTicks = 8;
// Busy-placeholder retries between two frames that arrived.
constexpr uint32_t kMaxRetries = 3;

}  // namespace

void TarvelFCPPlugIn::tarvelWatchTick() {
  const void* const inst = static_cast<const void*>(this);
  const uint32_t n = tickCount();
  // Ticks with n divisible by 8 are the periodic ones; n + 1 wraps with them, 2^32 being a
  // multiple of 8.
  const bool periodic = n % kPeriodicTicks == 0;

  if (genHeld() && TarvelHostInFront()) tarvelQueueBump();
  // A Send whose pass never began must not hold the next Send off, nor hide its own end.
  (void)tarvelEndSendNeverBegun();

  TarvelOptionalString comp;
  TarvelOptionalString project;
  {
    std::lock_guard lock(instanceLock_);
    comp = watchComp();
    project = watchProject();
  }

  if (periodic) tarvelRefreshCompList();

  if (!comp || comp->empty()) {
    setTickCount(n + 1);
    if (choicesDirty()) tarvelQueueBump();
    return;
  }

  uint64_t session = 0;
  uint64_t revision = 0;
  char reason[256] = {};
  uint64_t taken = probeAnswerTaken();
  const int32_t status = TarvelGatedRevision(*comp, project, &session, &revision, reason, &taken);
  setProbeAnswerTaken(taken);
  setTickCount(n + 1);

  // Busy: the state from before the busy spell stays; only dirty menu choices are applied.
  if (status == kLinkStatusBusy) {
    if (!busyLogged()) {
      setBusyLogged(true);
      Log::systemLog("TARVELFCP watch: AE busy, keeping state inst=%p", inst);
    }
    if (choicesDirty()) tarvelQueueBump();
    return;
  }
  setBusyLogged(false);

  bool changed = false;
  if (status != kLinkStatusOk) {
    const int32_t before = lastWatchStatus();
    if (status != before) {
      Log::systemLog("TARVELFCP watch probe failed status=%d %s", status, reason);
    }
    setLastWatchStatus(status);
    // The failure variant of the last good state: the clip renders the failure once, and
    // again once a probe succeeds.
    setTargetGen(TarvelFailureGeneration(seenSession(), seenRevision(), retrySalt()));
    changed = status != before;
  } else {
    if (retryPending()) {
      setRetryPending(false);
      if (retryCount() > kMaxRetries - 1) {
        Log::systemLog("TARVELFCP watch: busy placeholder kept after 3 retries inst=%p", inst);
      } else {
        // A new salt gives a new target, so the clip asks for the frame again.
        const uint32_t retry = retryCount() + 1;
        setRetryCount(retry);
        setRetrySalt(retrySalt() + 1);
        setLastWatchStatus(kLinkStatusBusy);
        Log::systemLog("TARVELFCP watch: retry %u after busy placeholder inst=%p", retry, inst);
      }
    }

    const TarvelOptionalString seen = seenComp();
    if (seen && !seen->empty() && *comp != *seen) {
      // Another part linked a new comp: its present state counts as applied, so a switch seen
      // here writes no Generation value.
      Log::systemLog("TARVELFCP watch comp switch inst=%p", inst);
      setLastWatchStatus(kLinkStatusOk);
      setSeenSession(session);
      setSeenRevision(revision);
      setSeenComp(comp);
      const int32_t target = TarvelGeneration(session, revision, retrySalt());
      setTargetGen(target);
      setAppliedTarget(target);
      setAppliedComp(comp);
    } else {
      setSeenComp(comp);
      const int32_t prev = lastWatchStatus();
      const uint64_t oldSession = seenSession();
      const uint64_t oldRevision = seenRevision();
      changed = prev != kLinkStatusOk || session != oldSession || revision != oldRevision;
      if (changed && oldSession != 0) {
        Log::systemLog("TARVELFCP watch revision %llu/%llu -> %llu/%llu status was %d",
                       static_cast<unsigned long long>(oldSession),
                       static_cast<unsigned long long>(oldRevision),
                       static_cast<unsigned long long>(session),
                       static_cast<unsigned long long>(revision), prev);
      }
      setLastWatchStatus(kLinkStatusOk);
      setSeenSession(session);
      setSeenRevision(revision);
      setTargetGen(TarvelGeneration(session, revision, retrySalt()));
    }
  }

  if (changed) {
    // The periodic tick refreshed the list already.
    if (!periodic) tarvelRefreshCompList();
    tarvelQueueBump();
    return;
  }
  if (periodic || choicesDirty()) tarvelQueueBump();
}
