// Renders the frames of comps: the test pattern, or a picture of the comp's movie or image.
// Thread-safe: decoders are kept open per media file, each used by one thread at a time under
// its own lock; a file that changed on disk is opened afresh.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/media/MediaSource.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace aeside {

class FrameSource {
 public:
  // Frame `index` of `comp` (its size, premultiplied RGBA float) into `out`.
  [[nodiscard]] bool render(const CompInfo& comp, int64_t index, float* out, std::string* error);
  void closeAll();

 private:
  struct Media {
    std::mutex mutex;
    std::unique_ptr<::Media::MediaSource> source;
    std::string stamp;
  };
  std::mutex mutex_;  // guards media_
  std::map<std::string, std::shared_ptr<Media>> media_;
};

// The file's identity and change stamp ("" when it is missing).
std::string fileStamp(const std::string& path);

}  // namespace aeside
