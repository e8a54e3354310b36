/*
 * Looks up a code's text with av_strerror and falls back to the bare number when that fails.
 */
#include <tarvel/ffmpeg/FFmpegErrorText.h>

extern "C" {
#include <libavutil/error.h>
}

namespace Tarvel {

std::string ffmpegErrorText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(averror, text, sizeof text) < 0) {
    return "FFmpeg error " + std::to_string(averror);
  }
  return text;
}

}  // namespace Tarvel
