// The comp list's reply decoding (header checks, the size limit, the document), driven by one
// fuzz input as the server's whole reply.
#include "LinkExchanges.h"
#include "ReplyChannel.h"

#include <cstdlib>
#include <cstring>

using Tarvel::Fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LinkReplyHeader header;
  // A short input leaves the header uncopied. The first check after a returned text tests this
  // flag, and fault() does not return, so the later checks can rely on the header's length.
  const bool headerArrives = size >= sizeof header;
  if (headerArrives) std::memcpy(&header, data, sizeof header);

  size_t length = 0;
  char error[256] = {};
  char* text = nullptr;
  {
    Tarvel::Fuzz::ReplyChannel channel({data, size});
    if (!channel.ok()) fault("no socket pair");
    text = Tarvel::Link::exchangeCompList(channel.client(), &length, error, sizeof error);
  }

  if (text == nullptr) {
    Tarvel::Fuzz::expectFailureText(error, sizeof error);
    return 0;
  }
  if (!headerArrives || header.status != kLinkStatusOk) fault("a text without a good reply");
  if (length != header.payloadLength || length == 0 || length > kLinkMaxCompListBytes) {
    fault("the text's length is not the reply's");
  }
  // Keeps the memcmp below inside the input, since it reads length bytes after the header.
  if (size < sizeof header + length) fault("a text that never came");
  if (std::memcmp(text, data + sizeof header, length) != 0) fault("the text is not the sent one");
  // The terminator lies one past the reply's bytes, so the exchange has to allocate at least
  // length + 1 bytes.
  if (text[length] != '\0') fault("the text is not terminated");
  std::free(text);
  return 0;
}
