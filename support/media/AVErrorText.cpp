/*
 * Returns av_strerror's text as it stands, including its generic wording for unknown codes.
 */
#include "AVErrorText.h"

extern "C" {
#include <libavutil/error.h>
}

namespace Media {

std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace Media
