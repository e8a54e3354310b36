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
  // The movie's folder, as a Send's start leaves it.
  static void setSendFolder(TarvelFCPPlugIn& effect, TarvelOptionalString folder) {
    effect.setSendFolder(std::move(folder));
  }
  // A Send's pass as its setup and frame capture leave it.
  static void setSendPass(TarvelFCPPlugIn& effect, std::string name, std::string path,
                          CMTime frameDuration, CMTime rangeDuration) {
    effect.setSendName(std::move(name));
    effect.setSendPath(std::move(path));
    effect.setSendFrameDuration(frameDuration);
    effect.setSendRangeDuration(rangeDuration);
  }
  static void setSendWriting(TarvelFCPPlugIn& effect, TarvelWriterRef writer,
                             TarvelWriterInputRef input, TarvelAdaptorRef adaptor, uint64_t w,
                             uint64_t h, uint32_t frames) {
    effect.setSendWriter(std::move(writer));
    effect.setSendInput(std::move(input));
    effect.setSendAdaptor(std::move(adaptor));
    effect.setSendW(w);
    effect.setSendH(h);
    effect.setSendFrames(frames);
  }
  static void setSendRequested(TarvelFCPPlugIn& effect, bool requested) {
    effect.setSendRequested(requested);
  }
  // A Send the host accepted at `requestedAt` (TarvelAbsoluteTime) and has or has not begun.
  static void setSendAccepted(TarvelFCPPlugIn& effect, double requestedAt, bool begun) {
    effect.setSendRequested(true);
    effect.setSendUnderWay(true);
    effect.setSendBegun(begun);
    effect.setSendRequestedAt(requestedAt);
  }
  // The watch's and the bump's state, as ticks, bumps, the render and a Send leave it.
  static void setWatchLink(TarvelFCPPlugIn& effect, TarvelOptionalString comp,
                           TarvelOptionalString project) {
    std::lock_guard lock(effect.instanceLock());
    effect.setWatchComp(std::move(comp));
    effect.setWatchProject(std::move(project));
  }
  static void setPendingLink(TarvelFCPPlugIn& effect, TarvelOptionalString comp,
                             TarvelOptionalString project) {
    std::lock_guard lock(effect.instanceLock());
    effect.setPendingLinkComp(std::move(comp));
    effect.setPendingLinkProject(std::move(project));
  }
  static void setSeen(TarvelFCPPlugIn& effect, TarvelOptionalString comp, uint64_t session,
                      uint64_t revision, int32_t lastWatchStatus) {
    std::lock_guard lock(effect.instanceLock());
    effect.setSeenComp(std::move(comp));
    effect.setSeenSession(session);
    effect.setSeenRevision(revision);
    effect.setLastWatchStatus(lastWatchStatus);
  }
  static void setTickCount(TarvelFCPPlugIn& effect, uint32_t n) { effect.setTickCount(n); }
  static void setBusyLogged(TarvelFCPPlugIn& effect, bool on) { effect.setBusyLogged(on); }
  static void setRetry(TarvelFCPPlugIn& effect, bool pending, uint32_t count, uint32_t salt) {
    effect.setRetryPending(pending);
    effect.setRetryCount(count);
    effect.setRetrySalt(salt);
  }
  static void setChoicesDirty(TarvelFCPPlugIn& effect, bool dirty) {
    effect.setChoicesDirty(dirty);
  }
  static void setTargetGen(TarvelFCPPlugIn& effect, int32_t g) { effect.setTargetGen(g); }
  static void setApplied(TarvelFCPPlugIn& effect, int32_t target, TarvelOptionalString comp) {
    effect.setAppliedTarget(target);
    effect.setAppliedComp(std::move(comp));
  }
  static void setLastUndoneG(TarvelFCPPlugIn& effect, int32_t g) { effect.setLastUndoneG(g); }
  static void setGenHeld(TarvelFCPPlugIn& effect, bool held) { effect.setGenHeld(held); }
  // Caches `frame` under `key`, as a fetch does.
  static void cacheFrame(TarvelFCPPlugIn& effect, std::string key, TarvelFrameRef frame) {
    std::lock_guard lock(effect.instanceLock());
    (void)effect.frameCache_.store(std::move(key), std::move(frame));
  }
};
