#include "FxSurfaceCache.h"

#include <tarvel/surface/IOSurface.h>

#include <sys/stat.h>

#include <algorithm>

bool FxSurfaceCache::seenBefore(const FileID& file) {
  const auto it = std::find(seenOnce_.begin(), seenOnce_.end(), file);
  if (it != seenOnce_.end()) {
    seenOnce_.erase(it);
    return true;
  }
  seenOnce_.push_back(file);
  if (seenOnce_.size() > kRememberedOnce) seenOnce_.pop_front();
  return false;
}

std::shared_ptr<IOSurface> FxSurfaceCache::map(int fd, Clock::time_point now) {
  // The longest unused are last: those unused for too long go first.
  while (!entries_.empty() && now - entries_.back().used > kUnusedFor) {
    bytes_ -= entries_.back().surface->allocSize();
    entries_.pop_back();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const FileID file{st.st_dev, st.st_ino};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->file == file) {
      it->used = now;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().surface;
    }
  }
  auto surface = IOSurface::lookupFromFileDescriptor(fd);
  if (!surface) return nullptr;
  // The receiver draws into or reads the surface and never hands it on: its mapping is enough.
  surface->closeFileDescriptor();
  if (!seenBefore(file) || surface->allocSize() > kMaxBytes) return surface;
  entries_.push_front(Entry{file, surface, now});
  bytes_ += surface->allocSize();
  while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    bytes_ -= entries_.back().surface->allocSize();
    entries_.pop_back();
  }
  return surface;
}
