// FFmpeg's words for one of its error codes (AVERROR(errno) codes and its own), for the reasons
// the movie writer and the movie reader give. No state; any thread.
#pragma once

#include <string>

namespace Tarvel {

// What av_strerror says of `averror` (a negative AVERROR value), or "FFmpeg error N" for a code
// it does not know.
std::string ffmpegErrorText(int averror);

}  // namespace Tarvel
