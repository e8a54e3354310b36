// What the four link operations share and nothing else uses: the error buffer, the socket
// address, the two ways of connecting, the request and the reply header checks, and the guard
// that keeps exceptions inside an operation.
#pragma once

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/link/TarvelLinkBlock.h>
#include <tarvel/wire/LinkWire.h>

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Tarvel::Link {

using Clock = std::chrono::steady_clock;

// A malloc block on its way to the caller, who frees it; freed here on every failure path.
template <typename T>
using MallocBlock = TarvelLinkBlock<T>;

// Writes `message` into the caller's buffer: truncated to errorLength - 1 bytes, zero-filled
// behind, always terminated. An absent buffer or length 0 is left alone.
void fail(char* error, size_t errorLength, std::string_view message) noexcept;

// The system's text for an error number (strerror).
std::string systemText(int errorNumber);

struct SocketAddress {
  sockaddr_un address{};
};

// The zero-filled Unix-domain address of `path`; nothing when the path (with its terminating
// zero) does not fit.
std::optional<SocketAddress> makeAddress(const std::string& path);

// Connects with busy detection: After Effects refuses connections while its process runs
// (and a full listen queue counts as refused). Retries every 250 ms while busy, for up to
// `busyWait` seconds. The connected socket, or an empty one with `busy` telling whether After
// Effects was busy and `errorNumber` the last socket or connect error (0 when none).
[[nodiscard]] UniqueFd tarvelConnect(const SocketAddress& address, int32_t receiveTimeout,
                                     double busyWait, bool& busy, int& errorNumber);

// Creates the socket, sets its options, resolves the socket path and connects once, without
// busy detection: the shape the comp-list and create-comp operations share. Writes the failure
// text itself ("socket() failed", "socket path too long", "connect failed: <strerror>").
[[nodiscard]] UniqueFd connectOnce(int receiveTimeoutSeconds, char* error, size_t errorLength);

// A new request header of operation `op` with `payloadLength` bytes of payload to follow.
LinkRequestHeader makeRequest(LinkOp op, size_t payloadLength);

// Sends the header and, when there is one, the payload.
[[nodiscard]] bool sendRequest(int socket, const LinkRequestHeader& header,
                               std::span<const std::byte> payload);

// Receives all 112 bytes of the reply header.
[[nodiscard]] bool receiveReply(int socket, LinkReplyHeader& reply);

// Magic "TRVL" and version 2.
[[nodiscard]] bool validReply(const LinkReplyHeader& reply);

// The bytes of a text, for sending.
inline std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Runs an operation's body, turning the only exceptions it can meet (its small strings running
// out of memory) into an ordinary failure: "out of memory" and `failure`.
template <typename Result, typename Body>
Result withoutExceptions(Result failure, char* error, size_t errorLength, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    fail(error, errorLength, "out of memory");
    return failure;
  }
}

}  // namespace Tarvel::Link
