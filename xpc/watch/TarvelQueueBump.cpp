// Queuing a bump: one serial queue for the whole process, so that bumps of all clips run one at
// a time and no two host parameter actions of this effect overlap.
#include <tarvel/dispatch/DispatchOnce.h>
#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <memory>

void TarvelFCPPlugIn::tarvelQueueBump() {
  static Dispatch::OnceFlag once;
  static std::shared_ptr<Dispatch::Queue>* bumpQueue = nullptr;
  // Made on first use and kept until the process ends (never destroyed: bumps may still be
  // queued while it exits).
  Dispatch::once(once, [] {
    bumpQueue = new std::shared_ptr<Dispatch::Queue>(Dispatch::Queue::make("tarvel.fcp.bump"));
  });
  // The task does not own the instance: a torn-down instance is skipped, a live one is held
  // for the length of its bump.
  (*bumpQueue)->async([weak = weak_from_this()] {
    if (const std::shared_ptr<TarvelFCPPlugIn> self = weak.lock()) self->tarvelBump();
  });
}
