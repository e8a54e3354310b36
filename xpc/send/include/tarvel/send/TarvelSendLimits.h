// What After Effects would refuse of a Send's comp, checked before a frame is written: the
// bounds of the create-comp record (a rate of 1 to 120 frames a second over a denominator of at
// most 1,000,000; a length of one frame up to 21,600 s; sides of 1 to 8192 pixels), each named
// in a text the user reads after "Send failed: ".
#pragma once

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <optional>
#include <string>

// Why a pass of frames `frameDuration` long over `rangeDuration` cannot become a comp; empty
// when it can.
std::optional<std::string> TarvelSendTimingRefusal(CMTime frameDuration, CMTime rangeDuration);

// Why frames of width x height cannot; empty when they can.
std::optional<std::string> TarvelSendSizeRefusal(uint64_t width, uint64_t height);
