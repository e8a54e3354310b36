// The instance's one-frame cache: the last frame fetched from After Effects and its key,
// replaced as a pair (a key is held exactly when a frame is), and the last fetch that failed.
//
// With a store (TarvelFrameStore.h, the service's by default) the frame itself lives there,
// shared with the other instances that show the same key: the cache holds it in the store and
// refers to it without owning it. A key the instance does not have is found in the store when
// another instance has it. When the store evicts the frame to stay within its budget, the
// instance has no frame for that key until it fetches again, unless a tile still drawing it
// keeps it alive: then it is put back. Without a store the cache owns its frame.
//
// A failed fetch is remembered under its key for a moment after it ends (kFailureMemory), so
// that the other tiles of that frame, which waited for it, draw the same card at once instead of
// each waiting out a busy or stalled After Effects again. A render of that frame after the
// moment has passed fetches again.
//
// A frame handed out by lookup() is the caller's to keep: it stays as it is, and alive, for as
// long as the caller holds it, whatever is stored meanwhile. So the render takes only a
// reference under the instance lock (which makes the tiles of one frame share one fetch) and
// reads the pixels after releasing it.
//
// Threads: any. A lock of the cache's own guards the pair; it is held only to compare, copy or
// swap it and across the store's short table operations, never across anything else.
// lookup(), store() and clear() hand back the frame they drop, for the caller to let go once its
// own locks are released (it may be that frame's last reference).
#pragma once

#include <tarvel/effect/TarvelFrame.h>
#include <tarvel/effect/TarvelFrameStore.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class TarvelFrameCache {
 public:
  // Frames live in `shared`, or in the cache itself when null.
  explicit TarvelFrameCache(TarvelFrameStore* shared = TarvelFrameStore::process())
      : shared_(shared) {}
  ~TarvelFrameCache();
  TarvelFrameCache(const TarvelFrameCache&) = delete;
  TarvelFrameCache& operator=(const TarvelFrameCache&) = delete;

  // The cached frame when its key is `key`, or else the store's frame of `key` (another
  // instance's), which is then this cache's; null when neither. `replaced` receives the frame
  // let go for it, when this was its last holder.
  TarvelFrameRef lookup(std::string_view key, TarvelFrameRef* replaced = nullptr);
  // Caches `frame` (not null) under `key`. Returns the frame let go for it, when this was its
  // last holder. In the store, a frame another instance has stored under `key` meanwhile wins:
  // `held` (when given) receives the frame cached.
  [[nodiscard]] TarvelFrameRef store(std::string key, TarvelFrameRef frame,
                                     TarvelFrameRef* held = nullptr);
  // Caches nothing.
  [[nodiscard]] TarvelFrameRef clear();

  static constexpr std::chrono::milliseconds kFailureMemory{1000};
  // The fetch of `key` has just failed for `reason`. Replaces any failure remembered before;
  // storing a frame forgets it.
  void rememberFailure(std::string key, std::string reason);
  // The reason of the failed fetch of `key` if it ended less than kFailureMemory ago.
  std::optional<std::string> recentFailure(std::string_view key) const;

  // The key of the cached frame; absent when none is cached.
  std::optional<std::string> key() const;
  // The cached frame; null when none is.
  TarvelFrameRef frame() const;

 private:
  // Under mutex_: lets go of the frame cached (and its key); returns it when this was its last
  // holder.
  TarvelFrameRef dropLocked();
  // Under mutex_: the frame cached, owned or in the store.
  TarvelFrameRef frameLocked() const;

  TarvelFrameStore* const shared_;
  // Taken before the store's lock, never after it.
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  TarvelFrameRef frame_;                   // without a store
  std::weak_ptr<const TarvelFrame> held_;  // in the store
  struct Failure {
    std::string key;
    std::string reason;
    std::chrono::steady_clock::time_point endedAt;
  };
  std::optional<Failure> failure_;
};
