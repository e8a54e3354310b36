// FFmpeg's text for one of its error codes, for the reasons the movie reader and writer give.
// For the stand-in's own sources only: it needs FFmpeg's headers.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace aeside {

inline std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace aeside
