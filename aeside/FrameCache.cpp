/*
 * Caches rendered frames and makes concurrent requests for one key share a single render. A slot
 * enters the table unfinished, is rendered without the lock, and then becomes ready or is marked
 * failed and removed. Only ready slots count towards used_ and may be evicted or dropped, so a
 * running render keeps its slot. Callers share ownership of the buffer, so a frame they hold
 * outlives its eviction.
 */
#include "FrameCache.h"

namespace aeside {

FrameCache::FrameCache(uint64_t budgetBytes, Allocate allocate)
    : budget_(budgetBytes), allocate_(std::move(allocate)) {}

std::shared_ptr<const FrameBuffer> FrameCache::get(const FrameKey& key, size_t bytes,
                                                   const Render& render, bool* rendered,
                                                   std::string* error) {
  if (rendered != nullptr) *rendered = false;
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(mutex_);
    auto found = slots_.find(key);
    if (found != slots_.end()) {
      slot = found->second;
      // The wait releases the lock. The local shared_ptr keeps the slot readable even if a failed
      // render or an eviction takes it out of the table meanwhile.
      done_.wait(lock, [&] { return slot->ready || slot->failed; });
      if (slot->ready) {
        slot->lastUse = ++clock_;
        return slot->frame;
      }
      if (error != nullptr) *error = slot->error;
      return nullptr;
    }
    slot = std::make_shared<Slot>();
    // Inserted before the lock is released, so later requests for this key find it and wait.
    slots_.emplace(key, slot);
  }

  std::string reason;
  std::shared_ptr<FrameBuffer> frame = allocate_(bytes, &reason);
  const bool ok = frame != nullptr && render(frame->pixels(), &reason);

  std::lock_guard lock(mutex_);
  if (ok) {
    slot->frame = frame;
    slot->ready = true;
    slot->lastUse = ++clock_;
    used_ += bytes;
    // The new frame is exempt, so it stays even when it alone exceeds the budget.
    evictOver(slot.get());
  } else {
    slot->failed = true;
    slot->error = reason;
    // A failed render is not kept: the next request tries again.
    auto found = slots_.find(key);
    if (found != slots_.end() && found->second == slot) slots_.erase(found);
  }
  // All slots share one condition variable, so every waiter has to wake and check its own slot.
  done_.notify_all();
  if (!ok) {
    if (error != nullptr) *error = reason;
    return nullptr;
  }
  if (rendered != nullptr) *rendered = true;
  return frame;
}

// Scans for the smallest lastUse until the total fits. With a budget of 100 and 120 in use,
// dropping a 40 byte frame leaves 80 and ends the loop.
void FrameCache::evictOver(const Slot* keep) {
  while (used_ > budget_) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (!it->second->ready || it->second.get() == keep) continue;
      if (oldest == slots_.end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    if (oldest == slots_.end()) return;
    used_ -= oldest->second->frame->bytes();
    slots_.erase(oldest);
  }
}

void FrameCache::dropOlder(const std::string& comp, uint64_t revision) {
  std::lock_guard lock(mutex_);
  // This is the smallest possible key of the comp. Keys sort by index before revision, so old
  // revisions are scattered and all of the comp's frames are visited.
  for (auto it = slots_.lower_bound(FrameKey{comp, INT64_MIN, 0}); it != slots_.end();) {
    if (it->first.comp != comp) break;
    if (it->second->ready && it->first.revision < revision) {
      used_ -= it->second->frame->bytes();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void FrameCache::clear() {
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [](const auto& entry) { return entry.second->ready; });
  // Unfinished slots were never counted, so zero is exact; they add their bytes when they finish.
  used_ = 0;
}

uint64_t FrameCache::bytesUsed() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace aeside
