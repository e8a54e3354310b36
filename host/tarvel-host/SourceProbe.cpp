/*
 * Opens a media file just long enough to copy out its size, rate and length, refusing pictures
 * with a side outside 1 to kMaxSide.
 */
#include "SourceProbe.h"

#include <tarvel/media/MediaSource.h>

#include <algorithm>

namespace TarvelHostTool {

SourceProbe probeSource(const std::string& path) {
  std::string reason;
  const auto media = Media::MediaSource::open(path, &reason);
  if (!media) throw RunFailure{"cannot read " + path + ": " + reason};
  const Media::MediaProbe& probe = media->probe();
  if (probe.width < 1 || probe.height < 1 || probe.width > kMaxSide || probe.height > kMaxSide) {
    throw RunFailure{"cannot read " + path + ": its picture is " + std::to_string(probe.width) +
                     "x" + std::to_string(probe.height)};
  }
  SourceProbe source;
  source.size = {probe.width, probe.height};
  // An unknown rate leaves the struct's default in place.
  if (probe.rateNum > 0 && probe.rateDen > 0) {
    source.rate = {std::uint32_t(probe.rateNum), std::uint32_t(probe.rateDen)};
  }
  // A reported length of 0 becomes 1, and one above kMaxFrame is cut to it.
  source.frames = std::clamp<std::int64_t>(probe.frames, 1, kMaxFrame);
  return source;
}

}  // namespace TarvelHostTool
