/*
 * Turns raw request fields into checked values: a payload into a comp name and perhaps a project
 * path, a rational time into a frame index.
 */
#include <tarvel/aeside/RequestParse.h>

#include <cmath>

namespace aeside {

std::optional<CompAddress> parseCompAddress(std::span<const std::byte> payload, bool withProject,
                                            std::string* refusal) {
  auto refuse = [&](const char* why) -> std::optional<CompAddress> {
    if (refusal != nullptr) *refusal = why;
    return std::nullopt;
  };
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  CompAddress address{text, {}};
  const size_t zero = text.find('\0');
  if (withProject) {
    // The first zero byte splits the payload; later ones stay in the project part, which may also
    // be empty.
    if (zero == std::string_view::npos) return refuse("comp address without a project path");
    address.comp = text.substr(0, zero);
    address.project = text.substr(zero + 1);
  } else if (zero != std::string_view::npos) {
    return refuse("comp name holds a zero byte");
  }
  if (address.comp.empty()) return refuse("no comp name");
  return address;
}

std::optional<int64_t> frameAtTime(int64_t timeValue, int32_t timeScale, uint32_t rateNum,
                                   uint32_t rateDen, int64_t frameCount) {
  const long double frames = static_cast<long double>(timeValue) * rateNum /
                             (static_cast<long double>(timeScale) * rateDen);
  // The tolerance lifts times cut just short of a frame: 41666/1000000 s at 24/1 is 0.999984,
  // which becomes frame 1.
  const long double index = std::floor(frames + 1e-4L);
  // Negated so that NaN, as from 0/0, is refused too.
  if (!(index >= 0) || index >= static_cast<long double>(frameCount)) return std::nullopt;
  return static_cast<int64_t>(index);
}

}  // namespace aeside
