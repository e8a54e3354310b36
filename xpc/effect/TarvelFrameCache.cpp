#include <tarvel/effect/TarvelFrameCache.h>

#include <utility>

TarvelFrameCache::~TarvelFrameCache() {
  TarvelFrameRef last;
  {
    std::lock_guard lock(mutex_);
    last = dropLocked();
  }
}

TarvelFrameRef TarvelFrameCache::dropLocked() {
  TarvelFrameRef last;
  if (shared_ != nullptr) {
    if (key_) {
      // The frame is looked at only for its address: the store lets go of this cache's hold only
      // when the entry still is that frame, whether or not the frame is still alive.
      const TarvelFrame* frame = held_.lock().get();
      if (frame != nullptr) last = shared_->release(*key_, frame);
    }
    held_.reset();
  } else {
    last = std::move(frame_);
    frame_.reset();
  }
  key_.reset();
  return last;
}

TarvelFrameRef TarvelFrameCache::frameLocked() const {
  return shared_ != nullptr ? held_.lock() : frame_;
}

TarvelFrameRef TarvelFrameCache::lookup(std::string_view key, TarvelFrameRef* replaced) {
  std::lock_guard lock(mutex_);
  if (key_ == key) {
    TarvelFrameRef frame = frameLocked();
    if (shared_ == nullptr) return frame;
    if (frame && shared_->touch(key, frame.get())) return frame;
    if (frame) {
      // Evicted, but a tile still draws it: it is in memory anyway, so it goes back (or this
      // cache takes the frame another instance has stored under the key since).
      TarvelFrameRef held = shared_->admit(*key_, std::move(frame));
      held_ = held;
      return held;
    }
  }
  if (shared_ == nullptr) return nullptr;
  TarvelFrameRef found = shared_->acquire(key);
  if (!found) return nullptr;
  TarvelFrameRef last = dropLocked();
  if (replaced != nullptr) *replaced = std::move(last);
  key_ = std::string(key);
  held_ = found;
  return found;
}

TarvelFrameRef TarvelFrameCache::store(std::string key, TarvelFrameRef frame,
                                       TarvelFrameRef* held) {
  TarvelFrameRef last;
  std::optional<Failure> oldFailure;
  std::optional<std::string> oldKey;
  {
    std::lock_guard lock(mutex_);
    // The old hold goes before the new one is taken, so that the newest frame never pushes this
    // cache's own old frame out of someone else's way.
    last = dropLocked();
    if (shared_ != nullptr) {
      frame = shared_->admit(key, std::move(frame));
      held_ = frame;
    } else {
      frame_ = frame;
    }
    key_ = std::move(key);
    std::swap(failure_, oldFailure);
  }
  if (held != nullptr) *held = std::move(frame);
  // The old failure goes here, outside the lock; the old frame goes to the caller.
  return last;
}

TarvelFrameRef TarvelFrameCache::clear() {
  std::lock_guard lock(mutex_);
  return dropLocked();
}

std::optional<std::string> TarvelFrameCache::key() const {
  std::lock_guard lock(mutex_);
  if (!frameLocked()) return std::nullopt;
  return key_;
}

TarvelFrameRef TarvelFrameCache::frame() const {
  std::lock_guard lock(mutex_);
  return frameLocked();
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
