// The server's side of the link wire format, in one place: reading one request, making reply
// headers, and sending a reply (header and payload) in one go. Also a raw exchange for tests and
// benchmarks that want to put exact bytes on the wire.
// No state; every function works on the socket it is given and may run on any thread.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/wire/LinkWire.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace aeside::framing {

// The longest request payload the server reads (an authoring record with two 4096-byte paths
// is far shorter).
inline constexpr uint32_t kMaxRequestPayload = 1u << 20;

// Sends every byte of `head` then of `body` (either may be empty), with as few system calls as
// the socket allows and no broken-pipe signal. False when the peer went away.
[[nodiscard]] bool sendAll(int socket, std::span<const std::byte> head,
                           std::span<const std::byte> body);

enum class RequestRead {
  Complete,   // header and payload in `out`
  Closed,     // no whole header arrived
  BadHeader,  // wrong magic or version: header in `out`, payload not read
  TooLong,    // payloadLength over the limit: header in `out`, payload not read
  CutShort,   // header in `out`, payload did not arrive in full
};

// The request header in `bytes` (its 64 bytes; fewer give Closed): Complete when it is sound and
// its payload of at most `maxPayload` bytes is to follow, else BadHeader or TooLong.
[[nodiscard]] RequestRead parseRequestHeader(std::span<const std::byte> bytes,
                                             LinkRequestHeader& header, uint32_t maxPayload);

// Reads one request header from the socket and, when parseRequestHeader finds it sound, its
// payload.
[[nodiscard]] RequestRead readRequest(int socket, ReceivedRequest& out, uint32_t maxPayload);

// A reply header with the given status; every other word as a fresh reply has it.
LinkReplyHeader replyHeader(LinkStatus status);

// A request header as the client makes it, for `op` with `payloadBytes` of payload.
LinkRequestHeader requestHeader(LinkOp op, size_t payloadBytes);

// A raw exchange over a fresh connection to `socketPath`: send `header` and `payload` as they
// are, receive the 112-byte reply header and up to `maxPayload` bytes of the announced payload
// (fewer when the peer closes early: `payloadComplete` tells).
struct RawReply {
  LinkReplyHeader header;
  std::string payload;
  bool payloadComplete = false;
};
[[nodiscard]] std::optional<RawReply> rawExchange(const std::string& socketPath,
                                                  const LinkRequestHeader& header,
                                                  std::string_view payload, uint64_t maxPayload,
                                                  int receiveTimeoutSeconds, std::string* error);

}  // namespace aeside::framing
