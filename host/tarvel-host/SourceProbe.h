// What a clip made from a movie or still image takes from the file when not told otherwise: its
// picture size, its frame rate and its length in frames. Plain values, any thread.
#pragma once

#include "HostArguments.h"

#include <cstdint>
#include <string>

namespace TarvelHostTool {

struct SourceProbe {
  Size size;
  Rate rate;                // 24/1 when the file does not say
  std::int64_t frames = 1;  // a still image: 1
};

// Throws RunFailure ("cannot read FILE: REASON") when FFmpeg cannot open the file's video.
SourceProbe probeSource(const std::string& path);

}  // namespace TarvelHostTool
