// FFmpeg's words for one of its error codes (AVERROR(errno) codes and its own), for the reasons
// the movie writer gives.
#pragma once

#include <string>

std::string avErrorText(int averror);
