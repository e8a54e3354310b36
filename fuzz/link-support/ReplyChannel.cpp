/*
 * Queues the whole reply in a Unix socket pair before the exchange starts, so a single thread can
 * play both sides, and provides the checks that the reply fuzzers share.
 */
#include "ReplyChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tarvel::Fuzz {

ReplyChannel::ReplyChannel(std::span<const uint8_t> reply) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  client_.reset(pair[0]);
  server_.reset(pair[1]);
  while (!reply.empty()) {
    // Nobody reads the client end yet, so a blocking send on a full buffer would hang the run.
    const ssize_t n =
        ::send(server_.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // the buffer is full: the rest of the input is not sent
    reply = reply.subspan(static_cast<size_t>(n));
  }
  // Gives the client an end of stream after the last byte, without which a read past a short reply
  // would wait.
  ok_ = ::shutdown(server_.get(), SHUT_WR) == 0;
}

void fault(const char* what) {
  std::fprintf(stderr, "link reply fuzzer: %s\n", what);
  std::abort();
}

void expectFailureText(const char* error, size_t errorLength) {
  if (std::memchr(error, '\0', errorLength) == nullptr) fault("the error text is not terminated");
  if (error[0] == '\0') fault("a failure wrote no text");
}

}  // namespace Tarvel::Fuzz
