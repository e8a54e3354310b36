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
  // The clip's frame shown at `inputTime` (counted from the clip's start), at the timeline's
  // rate: times on a frame boundary land on that frame; times before the start on frame 0.
  int64_t frameIndexAt(CMTime inputTime) const;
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
  // The pictures renders hand the effect as its source image. Empty: generated test pictures
  // (makeTestPicture) of pictureWidth × pictureHeight.
  ClipPictureSource pictures;
  int32_t pictureWidth = 64;
  int32_t pictureHeight = 36;
  // A movie or still image the clip was made from. Set, the analysis pass decodes frame k from
  // it (the picture at the frame's media time, at the timeline's rate), scaled to
  // pictureWidth × pictureHeight, in linear light: the file's straight colour c becomes c^1.961
  // (the inverse of the power the effect encodes Send movies with), converted from Rec. 709
  // into Rec. 2020 primaries while the host works in those, then premultiplied by alpha. Renders
  // still take `pictures`: the effect draws its comp in place of the source image, so decoding the
  // file for every viewer frame would buy nothing. Empty: the analysis pass hands `pictures` (or
  // the test pictures) instead.
  std::string sourceFile;
  // Where the rows of an analysis frame begin: top-left (as hosts hand frames), or bottom-left
  // (surface row 0 holds the picture's bottom row), which the effect must flip.
  FxImageOrigin analysisOrigin = kFxImageOrigin_TopLeft;
  // A clip loaded from a document: its parameters exist already, so the host makes the effect
  // without asking it to add them.
  std::optional<SavedParameters> savedParameters;
};

}  // namespace TarvelHost
