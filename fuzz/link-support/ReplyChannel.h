// The server's side of one link exchange, played by a fuzz input: a connected socket pair
// whose server end has already written the input as its whole reply and shut down for writing.
// The operation's exchange runs on the client end, reads those bytes, then the end of the
// stream, and never waits: what the client sends stays unread in the server end's buffer.
#pragma once

#include <tarvel/fd/UniqueFd.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Tarvel::Fuzz {

class ReplyChannel {
 public:
  // An input longer than the socket buffer takes is cut there, as if it had been shorter.
  explicit ReplyChannel(std::span<const uint8_t> reply);

  bool ok() const { return ok_; }
  int client() const { return client_.get(); }

 private:
  UniqueFd client_;
  UniqueFd server_;
  bool ok_ = false;
};

// Ends the process with a message: a fuzz target's oracle found the client wrong.
[[noreturn]] void fault(const char* what);

// The error buffer after a failure must hold one terminated, non-empty line.
void expectFailureText(const char* error, size_t errorLength);

}  // namespace Tarvel::Fuzz
