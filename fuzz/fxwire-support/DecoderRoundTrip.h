// One fuzz input through the host↔service decoder as one side receives it, and the oracle of
// what the decoder promises about every message it takes.
//
// Input: the first byte gives the number of fds that came with the packet (modulo one more than
// a message may carry: the decoder also sees counts over the limit); the rest is the packet.
#pragma once

#include <tarvel/fxwire/FxWireProtocol.h>

#include <cstddef>
#include <cstdint>

// Decodes the input as `receiver` and aborts when a message it takes breaks a promise: values
// of another type than the op's signature in that direction gives, an fd that is not exactly one
// tile's, header fields that are not the packet's, or a re-encoding that is not the packet's
// bytes (each message has one encoding, so what the decoder takes is what the peer meant).
void fxWireFuzzDecode(const uint8_t* data, size_t size, FxWireSide receiver);
