// The authoring record of a create-comp request. A record that decodes keeps every rule, and
// encoding it again (as the client does) gives back exactly the bytes it was read from.
#include <tarvel/aeside/AuthoringDecode.h>
#include <tarvel/link/TarvelFrameClient.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> payload = std::as_bytes(std::span(data, size));
  const auto spec = aeside::decodeAuthoring(payload);
  if (!spec) return 0;
  check(Tarvel::validAuthoring(*spec));
  const std::string again = Tarvel::encodeAuthoring(*spec);
  check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
  return 0;
}
