// FFmpeg's text for one of its error codes, for the reasons the movie reader gives.
#pragma once

#include <string>

namespace Media {

// The text av_strerror gives for `code` (a negative AVERROR value).
std::string averrorText(int code);

}  // namespace Media
