#include <tarvel/effect/TarvelFrameCache.h>

#include <utility>

TarvelFrameRef TarvelFrameCache::lookup(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return key_ == key ? frame_ : nullptr;
}

TarvelFrameRef TarvelFrameCache::store(std::string key, TarvelFrameRef frame) {
  std::optional<std::string> newKey(std::move(key));
  std::optional<Failure> oldFailure;
  {
    std::lock_guard lock(mutex_);
    std::swap(key_, newKey);
    std::swap(frame_, frame);
    std::swap(failure_, oldFailure);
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

void TarvelFrameCache::rememberFailure(std::string key, std::string reason) {
  std::optional<Failure> failure(
      Failure{std::move(key), std::move(reason), std::chrono::steady_clock::now()});
  std::lock_guard lock(mutex_);
  std::swap(failure_, failure);
}

std::optional<std::string> TarvelFrameCache::recentFailure(std::string_view key) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!failure_ || failure_->key != key || now - failure_->endedAt >= kFailureMemory) {
    return std::nullopt;
  }
  return failure_->reason;
}
