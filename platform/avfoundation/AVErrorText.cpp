/*
 * Asks FFmpeg for the text and falls back to the bare number without one.
 */
#include "AVErrorText.h"

extern "C" {
#include <libavutil/error.h>
}

std::string avErrorText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(averror, text, sizeof text) < 0) {
    return "FFmpeg error " + std::to_string(averror);
  }
  return text;
}
