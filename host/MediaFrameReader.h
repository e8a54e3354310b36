// The pictures of a clip's source file for its analysis pass, decoded one step ahead: while the
// effect takes frame k, a reader thread of its own decodes the picture the pass asks for next
// and converts it into the frame the host hands out (linear light, the working primaries,
// premultiplied, on an 'RGfA' surface in the clip's row order), in bands on the shared workers.
// The pass asks in order, so its frame is nearly always made by the time it asks; a frame not
// foreseen is made when asked. A picture held again (a still image, a slower source) is copied
// from the frame made of it, not converted again.
//
// Threads: frame() from one thread at a time (the clip's analysis thread); the file is opened,
// read and converted on the reader thread only, which the destructor stops and joins (after at
// most the frame it is making).
#pragma once

#include <tarvel/fxplug/FxImageTile.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class IOSurface;

namespace TarvelHost {

struct MediaFrameFormat {
  std::string path;
  int32_t width = 0;  // the frame's size, which the file's pictures are scaled to
  int32_t height = 0;
  uint32_t rateNum = 25;  // the timeline's rate, which frame indices count in
  uint32_t rateDen = 1;
  FxImageOrigin origin = kFxImageOrigin_BottomLeft;
  bool wide = false;  // the host works in Rec. 2020 primaries; files are Rec. 709
};

class MediaFrameReader {
 public:
  explicit MediaFrameReader(MediaFrameFormat format);
  ~MediaFrameReader();
  MediaFrameReader(const MediaFrameReader&) = delete;
  MediaFrameReader& operator=(const MediaFrameReader&) = delete;

  // The frame of timeline frame `index` (counted from the clip's start), and the reader goes on
  // to `nextIndex`, the one the pass will ask for next. Null with the reason when it cannot be
  // made; a file that does not open gives its reason once and an empty one after.
  std::shared_ptr<IOSurface> frame(int64_t index, int64_t nextIndex, std::string* why);

  // Starts making frame `index` now, before any is asked for (the pass's first, while the
  // effect sets the pass up); nothing when a frame is on its way already.
  void prepare(int64_t index);

 private:
  struct Made {
    int64_t index = 0;
    std::shared_ptr<IOSurface> surface;
    std::string why;
  };
  class Decoder;

  void read();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int64_t> wanted_;  // the frame the reader makes next
  std::optional<int64_t> making_;  // the frame it is making now
  std::optional<Made> made_;       // the last frame it made, not yet taken
  bool stopping_ = false;
  std::unique_ptr<Decoder> decoder_;  // the reader thread's own
  std::thread reader_;
};

}  // namespace TarvelHost
