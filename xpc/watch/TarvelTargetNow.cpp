// The target generation of a comp, probed now (the bump and a pick in the comp menu).
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <mutex>

int32_t TarvelFCPPlugIn::tarvelTargetNowForComp(const TarvelOptionalString& comp,
                                                const TarvelOptionalString& project) {
  if (!comp || comp->empty()) return 0;
  uint64_t session = 0;
  uint64_t revision = 0;
  char reason[256] = {};
  uint64_t taken = probeAnswerTaken();
  const int32_t status = TarvelGatedRevision(*comp, project, &session, &revision, reason, &taken);
  setProbeAnswerTaken(taken);
  // Busy or failed: the caller's target stays; the watch tells what went wrong.
  if (status != 0) return 0;
  {
    std::lock_guard lock(instanceLock_);
    setSeenSession(session);
    setSeenRevision(revision);
    setLastWatchStatus(0);
    setSeenComp(comp);
  }
  setTargetGen(TarvelGeneration(session, revision, retrySalt()));
  return targetGen();
}
