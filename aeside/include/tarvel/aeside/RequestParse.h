// Reading what a revision or frame request asks for from its bytes: the comp address of its
// payload, and the comp frame its time shows. The handlers and the fuzz targets read requests
// through these alone.
// No state; every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace aeside {

// Views into the payload it was read from.
struct CompAddress {
  std::string_view comp;     // at least one byte, no zero byte
  std::string_view project;  // with a project op only: all that follows the first zero byte
};

// The comp address of a revision or frame request (with a project path for the ops "in
// project"). Empty with the reply text for kLinkStatusBadRequest in `refusal`: no zero byte
// before the project path, a zero byte in a name without one, or no comp name.
[[nodiscard]] std::optional<CompAddress> parseCompAddress(std::span<const std::byte> payload,
                                                          bool withProject, std::string* refusal);

// The frame that composition time timeValue/timeScale shows in a comp of `frameCount` frames at
// rateNum/rateDen frames a second, or empty when the time lies outside the comp. A time that
// was rounded down on its way here, a hair before its frame, still shows that frame.
// timeScale, rateNum and rateDen are at least 1.
[[nodiscard]] std::optional<int64_t> frameAtTime(int64_t timeValue, int32_t timeScale,
                                                 uint32_t rateNum, uint32_t rateDen,
                                                 int64_t frameCount);

}  // namespace aeside
