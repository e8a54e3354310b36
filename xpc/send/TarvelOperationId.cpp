#include <tarvel/send/TarvelOperationId.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool TarvelMakeOperationId(char (&out)[kTarvelOperationIdLength + 1]) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t bytes[kTarvelOperationIdLength];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      out[0] = '\0';
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  // 256 is a multiple of 16, so the low four bits of a uniform byte are a uniform draw below 16.
  for (std::size_t i = 0; i < kTarvelOperationIdLength; ++i) out[i] = kDigits[bytes[i] & 0x0f];
  out[kTarvelOperationIdLength] = '\0';
  return true;
}
