#include <tarvel/effect/TarvelFrameCache.h>

#include <utility>

TarvelFrameRef TarvelFrameCache::lookup(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return key_ == key ? frame_ : nullptr;
}

TarvelFrameRef TarvelFrameCache::store(std::string key, TarvelFrameRef frame) {
  std::optional<std::string> newKey(std::move(key));
  {
    std::lock_guard lock(mutex_);
    std::swap(key_, newKey);
    std::swap(frame_, frame);
  }
  // The old key goes here, outside the lock; the old frame goes to the caller.
  return frame;
}

TarvelFrameRef TarvelFrameCache::clear() {
  std::optional<std::string> oldKey;
  TarvelFrameRef oldFrame;
  {
    std::lock_guard lock(mutex_);
    std::swap(key_, oldKey);
    std::swap(frame_, oldFrame);
  }
  return oldFrame;
}

std::optional<std::string> TarvelFrameCache::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

TarvelFrameRef TarvelFrameCache::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}
