// The frames of one analysis pass, as the host renders them for the effect: each on a new
// 'RGfA' surface (four floats a pixel, colour premultiplied) with the clip's analysis origin,
// made from the clip's source file, its picture source or the test pictures (HostClip.h says
// which). A frame's surface is made when the pass asks for it and lives as long as its tile:
// the pass holds one at a time. A source file is opened at the first frame and read a frame
// ahead of the pass (MediaFrameReader.h).
//
// Threads: one pass, one thread (the clip's analysis thread).
#pragma once

#include <tarvel/host/HostClip.h>

#include <tarvel/fxplug/FxImageTile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TarvelHost {

class MediaFrameReader;

class AnalysisFrames {
 public:
  // `wide`: the host works in Rec. 2020 primaries, so the pictures of a movie or image file
  // (Rec. 709) are converted into them in linear light, as an editor converts its media.
  explicit AnalysisFrames(const ClipSettings& settings, bool wide = false);
  ~AnalysisFrames();
  AnalysisFrames(const AnalysisFrames&) = delete;
  AnalysisFrames& operator=(const AnalysisFrames&) = delete;

  // The tile of one frame; null when it cannot be made, which the pass skips (the first reason
  // is kept in failure()). Throws what the clip's picture source throws.
  std::shared_ptr<FxImageTile> frame(const ClipFrameRequest& request);
  const std::string& failure() const { return failure_; }

 private:
  std::shared_ptr<FxImageTile> fileFrame(const ClipFrameRequest& request);
  std::shared_ptr<FxImageTile> pictureFrame(const ClipFrameRequest& request);
  std::shared_ptr<FxImageTile> fail(std::string reason);

  const ClipSettings& settings_;
  const bool wide_;
  const uint64_t deviceRegistryID_;
  std::unique_ptr<MediaFrameReader> reader_;
  std::string failure_;
};

}  // namespace TarvelHost
