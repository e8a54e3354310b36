// The comp address of a revision or frame request. The first input byte says whether the op
// carries a project path (its lowest bit); the rest is the payload. An address that reads back
// is the one the client would have built from its parts (Tarvel::sourceAddress).
#include <tarvel/aeside/RequestParse.h>
#include <tarvel/link/TarvelFrameClient.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool withProject = (data[0] & 1) != 0;
  const std::span<const std::byte> payload = std::as_bytes(std::span(data + 1, size - 1));
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string refusal;
  const auto address = aeside::parseCompAddress(payload, withProject, &refusal);
  if (!address) {
    check(!refusal.empty());
    return 0;
  }
  check(!address->comp.empty() && address->comp.find('\0') == std::string_view::npos);
  // Views into the payload itself, nothing copied.
  check(address->comp.data() == text.data());
  if (!withProject) {
    check(address->comp == text && address->project.empty());
    check(Tarvel::sourceAddress(address->comp, {}) == text);
    return 0;
  }
  check(address->comp.size() + 1 + address->project.size() == text.size());
  check(text[address->comp.size()] == '\0');
  check(address->project.data() == text.data() + address->comp.size() + 1);
  if (!address->project.empty()) {
    check(Tarvel::sourceAddress(address->comp, address->project) == text);
  }
  return 0;
}
