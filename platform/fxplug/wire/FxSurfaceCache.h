// The surfaces a peer hands over again and again, kept mapped. A host draws into a few pooled
// surfaces frame after frame; mapping one afresh for every call would have the effect fault in
// every page it writes, every time (about 17,000 faults a 4K frame). A surface is kept from the
// second time it comes, so that surfaces a host makes for one frame only are never held past
// their call.
//
// Surfaces are known by their memory file (device and inode). While an entry holds its mapping
// the file cannot go, so no other file takes its number, and the seals checked when it was first
// mapped cannot be taken off: a kept mapping stays what the checks found. The files seen once are
// remembered by number only; a number seen again after its file went costs one new mapping,
// checked as any other.
//
// The surfaces given out keep no fd of their own (a receiver never hands a surface on), so a
// kept surface is a mapping only. Bounded by count and by the bytes mapped; the longest unused
// go first. Used by one thread (the channel's reader).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <utility>

class IOSurface;

class FxSurfaceCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 32;
  static constexpr size_t kMaxBytes = size_t(256) << 20;
  static constexpr size_t kRememberedOnce = 256;
  // A kept surface not handed over for this long goes (at the next handover): a host's pooled
  // tiles come every frame, while one it made for a single frame's several tiles is done.
  static constexpr auto kUnusedFor = std::chrono::seconds(1);

  // The surface on `fd` (the fd stays the caller's): the kept mapping of its file, or a new
  // mapping once IOSurface has checked it; null when it is not a sealed surface that fits its
  // size.
  std::shared_ptr<IOSurface> map(int fd, Clock::time_point now = Clock::now());
  size_t kept() const { return entries_.size(); }

 private:
  using FileID = std::pair<dev_t, ino_t>;
  struct Entry {
    FileID file;
    std::shared_ptr<IOSurface> surface;
    Clock::time_point used;
  };
  bool seenBefore(const FileID& file);

  std::list<Entry> entries_;  // the latest used first
  size_t bytes_ = 0;
  std::deque<FileID> seenOnce_;  // the latest last
};
