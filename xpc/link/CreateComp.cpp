// Create comp from file (TarvelCreateCompFromFile).
#include "LinkExchanges.h"
#include "LinkTransport.h"

#include <cstring>

namespace Tarvel::Link {

namespace {

// Leaves After Effects time to import the movie and build the comp.
constexpr int kCreateCompReceiveTimeout = 60;

// Gathers the loose arguments into one AuthoringSpec, encodes it as the payload and leaves the
// conversation to exchangeCreateComp. `*reply` is cleared first, so each early return leaves null
// there and not an old pointer the caller might free.
LinkStatus createCompFromFile(const char* compName, const char* projectPath, const char* sourcePath,
                              uint64_t session, const char* operationId, int32_t width,
                              int32_t height, int32_t frameRateNum, int32_t frameRateDen,
                              int32_t durationValue, int32_t durationScale, char** reply,
                              char* error, size_t errorLength) {
  if (reply != nullptr) *reply = nullptr;

  AuthoringSpec spec;
  // Copies the full size of the wire field and does not stop at a zero byte, so the caller must
  // supply that many readable bytes. A null id is only skipped here; the test before the encoding
  // refuses it.
  if (operationId != nullptr) {
    std::memcpy(spec.wire.operationId, operationId, sizeof spec.wire.operationId);
  }
  spec.wire.width = width;
  spec.wire.height = height;
  spec.wire.pixelAspectNum = 1;
  spec.wire.pixelAspectDen = 1;
  spec.wire.frameRateNum = frameRateNum;
  spec.wire.frameRateDen = frameRateDen;
  spec.wire.startValue = 0;
  spec.wire.startScale = 1;
  spec.wire.durationValue = durationValue;
  spec.wire.durationScale = durationScale;
  // A null text becomes an empty one, so that validAuthoring decides about it.
  spec.compName = compName != nullptr ? compName : "";
  spec.projectPath = projectPath != nullptr ? projectPath : "";
  spec.sourcePath = sourcePath != nullptr ? sourcePath : "";
  spec.hasLevels = false;

  // validAuthoring sees only the spec, which does not show that the id was null, so the pointer is
  // tested separately. Both tests come before connectOnce: a refused request opens no socket.
  if (operationId == nullptr || !validAuthoring(spec)) {
    fail(error, errorLength, "invalid send request");
    return kLinkStatusClientFailure;
  }
  const std::string payload = encodeAuthoring(spec);
  LinkRequestHeader request = makeRequest(LinkOp::CreateCompFromFile, payload.size());
  request.session = session;
  request.options = kLinkCreateCompOptions;

  const UniqueFd socket = connectOnce(kCreateCompReceiveTimeout, error, errorLength);
  if (!socket) return kLinkStatusClientFailure;
  return exchangeCreateComp(socket.get(), request, payload, reply, error, errorLength);
}

// The reply text of `length` bytes in a zero-terminated malloc block; null when it cannot be
// had or does not arrive in full.
char* receiveReplyText(int socket, uint64_t length) {
  // `length + 1` cannot wrap, because the caller has limited the length: at most 1048575 + 1 =
  // 1048576 bytes. A text of 5 bytes gets a block of 6, with the zero at index 5.
  MallocBlock<char> text(static_cast<char*>(std::malloc(length + 1)));
  if (!text || !receiveAll(socket, std::as_writable_bytes(std::span(text.get(), length)))) {
    return nullptr;
  }
  text.get()[length] = '\0';
  return text.release();
}

}  // namespace

LinkStatus exchangeCreateComp(int socket, const LinkRequestHeader& request,
                              std::string_view payload, char** reply, char* error,
                              size_t errorLength) {
  LinkReplyHeader replyHeader;
  if (!sendRequest(socket, request, bytesOf(payload)) || !receiveReply(socket, replyHeader) ||
      !validReply(replyHeader)) {
    fail(error, errorLength, "transport failed");
    return kLinkStatusClientFailure;
  }
  // A text that is too long, empty or cut short is dropped without a word; it never decides.
  if (reply != nullptr && replyHeader.payloadLength >= 1 &&
      replyHeader.payloadLength <= kLinkMaxReplyTextBytes) {
    *reply = receiveReplyText(socket, replyHeader.payloadLength);
  }
  // The status is judged after the text was received, so `*reply` can be set although the call
  // fails; the caller has to free it in that case too.
  if (replyHeader.status != kLinkStatusOk) {
    fail(error, errorLength, statusText(replyHeader.status));
    return replyHeader.status;
  }
  return kLinkStatusOk;
}

}  // namespace Tarvel::Link

LinkStatus TarvelCreateCompFromFile(const char* compName, const char* projectPath,
                                    const char* sourcePath, uint64_t session,
                                    const char* operationId, int32_t width, int32_t height,
                                    int32_t frameRateNum, int32_t frameRateDen,
                                    int32_t durationValue, int32_t durationScale, char** reply,
                                    char* error, size_t errorLength) noexcept {
  // An exception leaving a noexcept function would end the process, so a failed string allocation
  // is turned into a client failure here.
  return Tarvel::Link::withoutExceptions<LinkStatus>(
      kLinkStatusClientFailure, error, errorLength, [&] {
        return Tarvel::Link::createCompFromFile(
            compName, projectPath, sourcePath, session, operationId, width, height, frameRateNum,
            frameRateDen, durationValue, durationScale, reply, error, errorLength);
      });
}
