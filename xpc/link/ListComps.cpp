// The comp list (TarvelListCompsJSON, Tarvel::listCompsJSON).
#include "LinkExchanges.h"
#include "LinkTransport.h"

namespace Tarvel::Link {

namespace {

// Also handed to connectOnce as the limit for a connect still in progress.
constexpr int kCompListReceiveTimeout = 2;

// Connects once without busy detection, so a refused connection fails at once.
char* listComps(size_t* length, char* error, size_t errorLength) {
  const UniqueFd socket = connectOnce(kCompListReceiveTimeout, error, errorLength);
  if (!socket) return nullptr;
  return exchangeCompList(socket.get(), length, error, errorLength);
}

}  // namespace

char* exchangeCompList(int socket, size_t* length, char* error, size_t errorLength) {
  LinkReplyHeader reply;
  if (!sendRequest(socket, makeRequest(LinkOp::ListComps, 0), {}) || !receiveReply(socket, reply) ||
      !validReply(reply)) {
    fail(error, errorLength, "transport failed");
    return nullptr;
  }
  if (reply.status != kLinkStatusOk) {
    fail(error, errorLength, statusText(reply.status));
    return nullptr;
  }
  // An empty payload is an error, not an empty list. The upper limit also keeps the `+ 1` below
  // from wrapping: at most 16777217 bytes are allocated.
  if (reply.payloadLength == 0 || reply.payloadLength > kLinkMaxCompListBytes) {
    fail(error, errorLength, "bad comp list size");
    return nullptr;
  }
  // Received straight into the block handed out, with one byte more for the terminating zero.
  MallocBlock<char> text(static_cast<char*>(std::malloc(reply.payloadLength + 1)));
  if (!text) {
    fail(error, errorLength, "out of memory");
    return nullptr;
  }
  // A list cut short is dropped whole; the block is freed on return and `*length` stays untouched.
  if (!receiveAll(socket, std::as_writable_bytes(std::span(text.get(), reply.payloadLength)))) {
    fail(error, errorLength, "comp list read failed");
    return nullptr;
  }
  text.get()[reply.payloadLength] = '\0';
  // The terminating zero is not counted: a list of 10 bytes reports 10 and occupies 11.
  if (length != nullptr) *length = reply.payloadLength;
  return text.release();
}

}  // namespace Tarvel::Link

char* Tarvel::listCompsJSON(size_t* length, char* error, size_t errorLength) noexcept {
  return Link::withoutExceptions<char*>(
      nullptr, error, errorLength, [&] { return Link::listComps(length, error, errorLength); });
}

// Passes no length, so the caller finds the end by the terminating zero. The returned block is the
// caller's to free.
char* TarvelListCompsJSON(char* error, size_t errorLength) noexcept {
  return Tarvel::listCompsJSON(nullptr, error, errorLength);
}
