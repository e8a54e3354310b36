// The host↔service decoder as the host receives a packet from the service (DecoderRoundTrip.h).
#include "DecoderRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fxWireFuzzDecode(data, size, FxWireSide::Host);
  return 0;
}
