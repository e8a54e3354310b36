// What the host knows of one clip on its timeline: where it sits, how long it and its effect
// last, the timeline's rate, and where its pictures come from.
#pragma once

#include <tarvel/host/HostParameter.h>

#include <tarvel/fxplug/FxImageTile.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace TarvelHost {

using ClipID = uint64_t;

struct ClipTiming {
  CMTime timelineStart = kCMTimeZero;  // where the clip, the effect's input, begins
  CMTime duration = CMTimeMake(250, 25);
  std::optional<CMTime> effectStart;     // defaults to timelineStart
  std::optional<CMTime> effectDuration;  // defaults to duration
  std::optional<CMTime> inPoint;         // defaults to the effect's start
  std::optional<CMTime> outPoint;        // defaults to the effect's end
  uint64_t fpsNumerator = 25;            // the timeline's rate, frames per second
  uint64_t fpsDenominator = 1;

  CMTime effectStartTime() const { return effectStart.value_or(timelineStart); }
  CMTime effectDurationTime() const { return effectDuration.value_or(duration); }
  CMTime inPointTime() const { return inPoint.value_or(effectStartTime()); }
  CMTime outPointTime() const {
    return outPoint.value_or(CMTimeAdd(effectStartTime(), effectDurationTime()));
  }
  // One frame of the timeline: fpsDenominator / fpsNumerator seconds.
  CMTime frameDurationTime() const;
};

// One frame the host asks of the clip's pictures.
struct ClipFrameRequest {
  int64_t frameIndex = 0;  // counted from the start of the analysed range
  CMTime timelineTime;     // the frame's time on the timeline
  CMTime inputTime;        // the same time counted from the clip's start
};

// Makes the tile of the clip's own picture for one frame; a null tile skips the frame.
using ClipPictureSource = std::function<std::shared_ptr<FxImageTile>(const ClipFrameRequest&)>;

struct ClipSettings {
  std::string name = "Clip";
  ClipTiming timing;
  // Empty: generated test pictures (makeTestPicture) of pictureWidth × pictureHeight.
  ClipPictureSource pictures;
  int32_t pictureWidth = 64;
  int32_t pictureHeight = 36;
  // A clip loaded from a document: its parameters exist already, so the host makes the effect
  // without asking it to add them.
  std::optional<SavedParameters> savedParameters;
};

}  // namespace TarvelHost
