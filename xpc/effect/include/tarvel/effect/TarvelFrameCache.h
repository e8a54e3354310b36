// The instance's one-frame cache: the last frame fetched from After Effects and its key,
// replaced as a pair (a key is held exactly when a frame is), and the last fetch that failed.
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
// swap it, never across anything else. store() and clear() hand back the frame they drop, for
// the caller to let go once its own locks are released (it may be that frame's last
// reference).
#pragma once

#include <tarvel/effect/TarvelFrame.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class TarvelFrameCache {
 public:
  // The cached frame when its key is `key`, else null.
  TarvelFrameRef lookup(std::string_view key) const;
  // Caches `frame` (not null) under `key`.
  [[nodiscard]] TarvelFrameRef store(std::string key, TarvelFrameRef frame);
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
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  TarvelFrameRef frame_;
  struct Failure {
    std::string key;
    std::string reason;
    std::chrono::steady_clock::time_point endedAt;
  };
  std::optional<Failure> failure_;
};
