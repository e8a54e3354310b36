// The host↔service decoder as the service receives a packet from the host (DecoderRoundTrip.h).
#include "DecoderRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fxWireFuzzDecode(data, size, FxWireSide::Service);
  return 0;
}
