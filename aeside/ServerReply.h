// A reply on its way: the header, and a payload that is owned text, shared text or a cached
// frame. Made by one worker for one connection.
#pragma once

#include <tarvel/aeside/LinkFraming.h>
#include <tarvel/wire/LinkWire.h>
#include "SharedFrames.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace aeside {

struct Reply {
  LinkReplyHeader header;
  std::string text;
  std::shared_ptr<const std::string> sharedText;
  std::shared_ptr<const FrameBuffer> frame;

  explicit Reply(LinkStatus status = kLinkStatusOk) : header(framing::replyHeader(status)) {}
  std::span<const std::byte> payload() const {
    if (frame) return frame->contents();
    return std::as_bytes(std::span(sharedText ? *sharedText : text));
  }
  size_t size() const { return payload().size(); }
  // A failure with its status and an optional text payload, in place of what was there.
  void fail(LinkStatus status, std::string why = {}) {
    header = framing::replyHeader(status);
    frame.reset();
    sharedText.reset();
    text = std::move(why);
  }
  void replacePayload(std::string payload) {
    frame.reset();
    sharedText.reset();
    text = std::move(payload);
  }
};

}  // namespace aeside
