// Writes to an effect instance's fields that only its own subsystems make, for tests that need
// an instance in a given state. The instance names this struct its friend.
#pragma once

#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <mutex>
#include <string>
#include <utility>

struct TarvelFCPPlugInTestAccess {
  static void setSeenRevision(TarvelFCPPlugIn& effect, uint64_t revision) {
    effect.setSeenRevision(revision);
  }
  static void setWatchTimer(TarvelFCPPlugIn& effect, TarvelTimerRef timer) {
    effect.setWatchTimer(std::move(timer));
  }
  static void setAppliedComp(TarvelFCPPlugIn& effect, TarvelOptionalString comp) {
    effect.setAppliedComp(std::move(comp));
  }
  static void setAeComps(TarvelFCPPlugIn& effect, TarvelOptionalStrings comps) {
    effect.setAeComps(std::move(comps));
  }
  static void setSendRangeDuration(TarvelFCPPlugIn& effect, CMTime duration) {
    effect.setSendRangeDuration(duration);
  }
  // Caches `frame` under `key`, as a fetch does.
  static void cacheFrame(TarvelFCPPlugIn& effect, std::string key, TarvelFrameRef frame) {
    std::lock_guard lock(effect.instanceLock());
    (void)effect.frameCache_.store(std::move(key), std::move(frame));
  }
};
