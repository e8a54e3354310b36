// The revision probe's reply decoding, driven by one fuzz input as the server's whole reply.
#include "LinkExchanges.h"
#include "ReplyChannel.h"

#include <cstring>

using Tarvel::Fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LinkReplyHeader header;
  const bool headerArrives = size >= sizeof header;
  if (headerArrives) std::memcpy(&header, data, sizeof header);

  // Both outputs start with this pattern, so a failing exchange that writes anything else to them,
  // even zero, is noticed below.
  constexpr uint64_t kUntouched = 0x5555555555555555u;
  uint64_t session = kUntouched, revision = kUntouched;
  char error[256] = {};
  LinkStatus result;
  {
    Tarvel::Fuzz::ReplyChannel channel({data, size});
    if (!channel.ok()) fault("no socket pair");
    LinkRequestHeader request;
    request.op = static_cast<uint32_t>(LinkOp::Revision);
    // The length of "Main", the name passed to the exchange; the two have to change together.
    request.payloadLength = 4;
    result = Tarvel::Link::exchangeRevision(channel.client(), request, "Main", &session, &revision,
                                            error, sizeof error);
  }

  // Success is judged fully in this block and returns, so everything after it deals with failures
  // only.
  if (result == kLinkStatusOk) {
    if (!headerArrives || !linkMagicMatches(header.magic) || header.version != kLinkVersion ||
        header.status != kLinkStatusOk) {
      fault("success without a good reply");
    }
    if (session != header.session || revision != header.revision) {
      fault("the numbers are not the reply's");
    }
    return 0;
  }
  Tarvel::Fuzz::expectFailureText(error, sizeof error);
  if (session != kUntouched || revision != kUntouched) fault("a failure wrote the outputs");
  // An input shorter than a header must give the busy status; a complete but bad header may fail
  // with another one.
  if (!headerArrives && result != kLinkStatusBusy) fault("a missing reply is not busy");
  return 0;
}
