/*
 * Turns the first input byte into an fd count, hands the remaining bytes to the decoder and, when
 * a message comes back, checks it in stages: header fields against the packet, value types against
 * the signature, surface slots against the fd count, and last the bytes of a re-encoding. A
 * refusal ends the run early, provided it gives a reason. A failed check aborts the process, which
 * is how the fuzzer notices it.
 */
#include "DecoderRoundTrip.h"

#include <tarvel/fxwire/FxWireCodec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fxwire decoder: %s\n", what);
  std::abort();
}

// Signatures are looked up by the sending side, so the receiver is flipped: a message received by
// Service was sent by Host.
FxWireSide senderTo(FxWireSide receiver) {
  return receiver == FxWireSide::Host ? FxWireSide::Service : FxWireSide::Host;
}

void checkTypes(const FxWireMessage& message, FxWireSide receiver) {
  bool known = false;
  const auto types =
      fxWireExpectedTypes(message.header.kind, message.header.op, senderTo(receiver), &known);
  if (!known) fault("took a message of a kind and op that this side does not take");
  // Must precede the loop, which indexes the message's values by the signature's length.
  if (message.args.size() != types.size()) fault("took a message with another number of values");
  for (size_t i = 0; i < types.size(); ++i) {
    if (fxWireTypeOf(message.args.values()[i]) != types[i]) fault("took a value of another type");
  }
}

void checkSurfaceSlots(const FxWireMessage& message, size_t fdCount) {
  // One counter per fd, each of which must end at exactly 1. With two fds and two tiles that both
  // name slot 0, the counts are 2 and 0, and either one is a fault.
  std::vector<int> named(fdCount, 0);
  for (const FxWireValue& value : message.args.values()) {
    const auto* tiles = std::get_if<FxWireTiles>(&value);
    if (tiles == nullptr) continue;
    for (const auto& tile : *tiles) {
      if (!tile || tile->surfaceSlot == -1) continue;
      if (tile->surfaceSlot < 0 || size_t(tile->surfaceSlot) >= fdCount) {
        fault("took a tile whose surface slot is no fd of the message");
      }
      ++named[size_t(tile->surfaceSlot)];
    }
  }
  for (int n : named) {
    if (n != 1) fault("took an fd that is not exactly one tile's surface");
  }
}

}  // namespace

void fxWireFuzzDecode(const uint8_t* data, size_t size, FxWireSide receiver) {
  if (size == 0) return;
  // Byte 0 is used up here, so an input of one byte gives an empty packet.
  const size_t fdCount = data[0] % (kFxWireMaxFds + 1);
  const std::span<const uint8_t> packet(data + 1, size - 1);

  auto decoded = fxWireDecode(packet, fdCount, receiver);
  if (const auto* reason = std::get_if<std::string>(&decoded)) {
    if (reason->empty()) fault("refused a message without a reason");
    return;
  }
  const FxWireMessage& message = std::get<FxWireMessage>(decoded);
  if (message.header.payloadLength != packet.size() - kFxWireHeaderSize) {
    fault("took a payload length that is not the packet's");
  }
  if (message.header.payloadLength > kFxWireMaxPayload) fault("took a payload over the limit");
  if (message.header.fdCount != fdCount) fault("took an fd count that is not the packet's");
  checkTypes(message, receiver);
  checkSurfaceSlots(message, fdCount);

  std::vector<uint8_t> again;
  std::string reason;
  if (!fxWireEncode(message.header, message.args, fdCount, &again, &reason)) {
    fault("a message the decoder took does not encode");
  }
  // The sizes are compared first because this form of std::equal reads as many bytes from the
  // packet as the re-encoding holds.
  if (again.size() != packet.size() || !std::equal(again.begin(), again.end(), packet.begin())) {
    fault("re-encoded, a message the decoder took differs from the bytes it came from");
  }
}
