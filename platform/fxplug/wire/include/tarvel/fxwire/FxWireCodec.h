// Encoding and decoding of whole messages. The decoder is the one gate for what a peer sends:
// it takes any bytes, reads nothing outside them, and answers either a message whose every value
// has the type its operation's signature gives, or the reason it refused the bytes.
#pragma once

#include <tarvel/fxwire/FxWireProtocol.h>
#include <tarvel/fxwire/FxWireValue.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct FxWireMessage {
  FxWireHeader header;
  FxWireArgs args;
};

// Appends header and payload to `out` (cleared first). The header's payload length and fd count
// are filled in from the values and `fdCount`. False (with a reason) when the payload would be
// larger than kFxWireMaxPayload or the fds more than kFxWireMaxFds.
bool fxWireEncode(FxWireHeader header, const FxWireArgs& args, size_t fdCount,
                  std::vector<uint8_t>* out, std::string* reason);

// Decodes one message received by `receiver` with `fdCount` fds attached. Checks the header
// (kind, op and direction, lengths, the fd count against the fds received and the limit, zero
// padding), every value against the signature of the op (a call's or a reply's, a Hello's, a
// Log's), that a property list's keys ascend, that each fd belongs to exactly one tile, and that
// no byte is left over.
std::variant<FxWireMessage, std::string> fxWireDecode(std::span<const uint8_t> bytes,
                                                      size_t fdCount, FxWireSide receiver);

// The types a message of this kind and op must carry when sent by `sender`; empty span with
// *known = false for a kind or op that does not exist in that direction.
std::span<const FxWireType> fxWireExpectedTypes(FxWireKind kind, FxWireOp op, FxWireSide sender,
                                                bool* known);
