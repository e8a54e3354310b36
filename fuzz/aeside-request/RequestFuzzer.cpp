// The stand-in reading one request as its workers do: the header's verdict, then the payload of
// the op the header names, through the parse functions the handlers use. The input is the
// request's bytes as they would arrive on the socket.
#include <tarvel/aeside/AuthoringDecode.h>
#include <tarvel/aeside/LinkFraming.h>
#include <tarvel/aeside/RequestParse.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/wire/LinkWire.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using aeside::framing::RequestRead;
  const std::span<const std::byte> bytes = std::as_bytes(std::span(data, size));
  LinkRequestHeader header;
  const RequestRead verdict =
      aeside::framing::parseRequestHeader(bytes, header, aeside::framing::kMaxRequestPayload);
  check((verdict == RequestRead::Closed) == (size < sizeof header));
  if (verdict != RequestRead::Complete) return 0;
  check(linkMagicMatches(header.magic) && header.version == kLinkVersion);
  check(header.payloadLength <= aeside::framing::kMaxRequestPayload);

  const std::span<const std::byte> rest = bytes.subspan(sizeof header);
  if (rest.size() < header.payloadLength) return 0;  // cut short: answered with nothing
  const std::span<const std::byte> payload = rest.first(header.payloadLength);
  const auto op = static_cast<LinkOp>(header.op);
  switch (op) {
    case LinkOp::Revision:
    case LinkOp::RevisionInProject:
    case LinkOp::Frame:
    case LinkOp::FrameInProject: {
      const bool withProject = op == LinkOp::RevisionInProject || op == LinkOp::FrameInProject;
      std::string refusal;
      const auto address = aeside::parseCompAddress(payload, withProject, &refusal);
      check(address ? !address->comp.empty() : !refusal.empty());
      if (!address || op == LinkOp::Revision || op == LinkOp::RevisionInProject) return 0;
      if (header.timeScale < 1) return 0;  // refused before the time is read
      // A comp of the request's own rate (made valid) and of up to 2^40 frames.
      const uint32_t rateNum = header.rateNumerator | 1;
      const uint32_t rateDen = header.rateDenominator | 1;
      const int64_t frames = static_cast<int64_t>(header.reserved2 & ((uint64_t{1} << 40) - 1)) + 1;
      const auto frame =
          aeside::frameAtTime(header.timeValue, header.timeScale, rateNum, rateDen, frames);
      check(!frame || (*frame >= 0 && *frame < frames));
      return 0;
    }
    case LinkOp::CreateCompFromFile: {
      const auto spec = aeside::decodeAuthoring(payload);
      check(!spec || Tarvel::validAuthoring(*spec));
      return 0;
    }
    case LinkOp::ListComps:
      return 0;
  }
  return 0;  // an unknown op: refused without reading the payload
}
