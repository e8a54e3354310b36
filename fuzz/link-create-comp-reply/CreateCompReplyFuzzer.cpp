// The create-comp reply decoding (header checks, the status, the optional reply text), driven
// by one fuzz input as the server's whole reply.
#include "LinkExchanges.h"
#include "ReplyChannel.h"

#include <cstdlib>
#include <cstring>

using Tarvel::Fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LinkReplyHeader header;
  const bool headerArrives = size >= sizeof header;
  if (headerArrives) std::memcpy(&header, data, sizeof header);

  // Starts null so that an exchange which hands back no text can be told from one that does;
  // freeing null at the end does nothing.
  char* reply = nullptr;
  char error[256] = {};
  LinkStatus result;
  {
    Tarvel::Fuzz::ReplyChannel channel({data, size});
    if (!channel.ok()) fault("no socket pair");
    LinkRequestHeader request;
    request.op = static_cast<uint32_t>(LinkOp::CreateCompFromFile);
    request.options = kLinkCreateCompOptions;
    result = Tarvel::Link::exchangeCreateComp(channel.client(), request, {}, &reply, error,
                                              sizeof error);
  }

  // Decides which result is right: without a good header it must be kLinkStatusClientFailure, with
  // one it must be the server's own status, even when that status is a failure.
  const bool goodHeader =
      headerArrives && linkMagicMatches(header.magic) && header.version == kLinkVersion;
  if (!goodHeader && result != kLinkStatusClientFailure) fault("a bad reply did not fail");
  if (goodHeader && result != header.status) fault("the result is not the reply's status");
  if (result != kLinkStatusOk) Tarvel::Fuzz::expectFailureText(error, sizeof error);
  // Checked whatever the result is, because a text may come with a failure status too. It needs a
  // good header and a length from 1 to kLinkMaxReplyTextBytes.
  if (reply != nullptr) {
    const uint64_t length = header.payloadLength;
    if (!goodHeader || length == 0 || length > kLinkMaxReplyTextBytes) {
      fault("a reply text outside its limits");
    }
    // Has to pass before the memcmp, which would otherwise read past the end of the input.
    if (size < sizeof header + length) fault("a reply text that never came");
    if (std::memcmp(reply, data + sizeof header, length) != 0) {
      fault("the text is not the sent one");
    }
    if (reply[length] != '\0') fault("the reply text is not terminated");
  }
  std::free(reply);
  return 0;
}
