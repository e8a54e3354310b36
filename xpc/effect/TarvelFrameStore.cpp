/*
 * Keeps frames in memory under string keys, within a byte budget. admit and acquire each add a
 * hold and return a reference; release gives the hold back, and the entry goes with its last hold,
 * or earlier when the budget pushes it out, least recently used first. Since an entry can vanish
 * while still held, touch and release also compare the frame pointer. One mutex guards entries,
 * order and byte total.
 */
#include <tarvel/effect/TarvelFrameStore.h>

#include <tarvel/effect/TarvelFrameBudget.h>
#include <tarvel/effect/TarvelPicture.h>

#include <utility>

TarvelFrameStore* TarvelFrameStore::process() {
  // Made once and never destroyed: instances torn down while the process ends still let go of
  // their holds here.
  static TarvelFrameStore* const store = [] {
    const TarvelFrameBudget budget = TarvelFrameBudgetFromEnvironment();
    return budget.shared ? new TarvelFrameStore(budget.bytes) : nullptr;
  }();
  return store;
}

void TarvelFrameStore::makeRecent(Entry& entry) {
  recent_.splice(recent_.begin(), recent_, entry.age);
}

void TarvelFrameStore::evictOver(Dropped& dropped) {
  // Holds do not protect an entry here. With a budget of 100 and entries of 60 (newest) and 70,
  // the total falls from 130 to 60. The last entry stays even if it alone exceeds the budget.
  while (bytes_ > budget_ && recent_.size() > 1) {
    const auto oldest = entries_.find(recent_.back());
    bytes_ -= oldest->second.bytes;
    dropped.push_back(std::move(oldest->second.frame));
    entries_.erase(oldest);
    recent_.pop_back();
  }
}

TarvelFrameRef TarvelFrameStore::acquire(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  ++found->second.holds;
  makeRecent(found->second);
  return found->second.frame;
}

bool TarvelFrameStore::touch(std::string_view key, const TarvelFrame* frame) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.frame.get() != frame) return false;
  makeRecent(found->second);
  return true;
}

TarvelFrameRef TarvelFrameStore::admit(const std::string& key, TarvelFrameRef frame) {
  Dropped dropped;  // declared first: freed after the lock is released
  std::lock_guard lock(mutex_);
  const auto [place, added] = entries_.try_emplace(key);
  Entry& entry = place->second;
  if (added) {
    recent_.push_front(key);
    entry.age = recent_.begin();
    entry.bytes = std::size_t(frame->width()) * std::size_t(frame->height()) * kTarvelPixelBytes;
    entry.frame = std::move(frame);
    bytes_ += entry.bytes;
  } else {
    // The stored frame wins over the one offered, so the caller must go on with the returned
    // reference.
    dropped.push_back(std::move(frame));
    makeRecent(entry);
  }
  ++entry.holds;
  TarvelFrameRef held = entry.frame;
  evictOver(dropped);
  return held;
}

TarvelFrameRef TarvelFrameStore::release(std::string_view key, const TarvelFrame* frame) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  // A hold on an evicted frame must not count against a newer frame under the same key.
  if (found == entries_.end() || found->second.frame.get() != frame) return nullptr;
  if (--found->second.holds > 0) return nullptr;
  // Moved out to the caller, so the frame is not freed under the lock.
  TarvelFrameRef last = std::move(found->second.frame);
  bytes_ -= found->second.bytes;
  recent_.erase(found->second.age);
  entries_.erase(found);
  return last;
}

void TarvelFrameStore::setBudget(std::size_t budgetBytes) {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  budget_ = budgetBytes;
  evictOver(dropped);
}

std::size_t TarvelFrameStore::budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

std::size_t TarvelFrameStore::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t TarvelFrameStore::frames() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
