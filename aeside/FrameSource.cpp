/*
 * Renders a comp's frame either as the test pattern or by decoding its media file. Decoders stay
 * open in a table keyed by path. The table lock is held only to find the entry, and the entry's
 * own lock covers opening and decoding, so different files can decode in parallel.
 */
#include "FrameSource.h"

#include <tarvel/aeside/TestPattern.h>

#include <sys/stat.h>

namespace aeside {

std::string fileStamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) + ":" +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

bool FrameSource::render(const CompInfo& comp, int64_t index, float* out, std::string* error) {
  if (comp.content == CompContent::Pattern) {
    renderTestPattern(comp, index, comp.revision, out);
    return true;
  }
  std::shared_ptr<Media> media;
  {
    std::lock_guard lock(mutex_);
    auto& slot = media_[comp.mediaPath];
    if (!slot) slot = std::make_shared<Media>();
    // This reference keeps the entry and its mutex alive if closeAll empties the table during a
    // decode.
    media = slot;
  }
  std::lock_guard lock(media->mutex);
  // Taken before opening, so a change during the open makes the next call open the file again.
  const std::string stamp = fileStamp(comp.mediaPath);
  if (!media->source || stamp != media->stamp) {
    media->source = ::Media::MediaSource::open(comp.mediaPath, error);
    media->stamp = stamp;
    // The source stays null, so the next call tries to open the file again.
    if (!media->source) return false;
  }
  return media->source->decode(index, comp.frameRateNum, comp.frameRateDen, comp.width, comp.height,
                               out, error);
}

void FrameSource::closeAll() {
  std::lock_guard lock(mutex_);
  media_.clear();
}

}  // namespace aeside
