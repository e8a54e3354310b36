/*
 * Sends and receives the link protocol's messages over stream sockets. readRequest takes in a
 * request, using parseRequestHeader to check the header before any payload is read, and sendAll
 * writes a header and body. rawExchange is the client side of one whole exchange, and it returns a
 * reply as it arrived without judging its header.
 */
#include <tarvel/aeside/LinkFraming.h>

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/link/TarvelFrameClient.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aeside::framing {

// Sends both parts in order and returns true only when every byte has been handed to the socket. A
// failure can come after some bytes have already gone out.
bool sendAll(int socket, std::span<const std::byte> head, std::span<const std::byte> body) {
  // sendmsg only reads through the iovecs; they are not const for readv's sake.
  iovec parts[2] = {{const_cast<std::byte*>(head.data()), head.size()},
                    {const_cast<std::byte*>(body.data()), body.size()}};
  iovec* first = parts;
  int count = 2;
  while (count > 0) {
    // Empty parts are skipped so that a message with nothing left is not sent, since a result of 0
    // counts as failure below.
    if (first->iov_len == 0) {
      ++first;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = first;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    // Steps over the parts that went out whole and shortens the one cut in the middle. With a head
    // of 40 and a body of 100, 60 sent bytes remove the head and leave 80 of the body, starting at
    // offset 20.
    while (count > 0 && sent >= first->iov_len) {
      sent -= first->iov_len;
      ++first;
      --count;
    }
    if (count > 0) {
      first->iov_base = static_cast<char*>(first->iov_base) + sent;
      first->iov_len -= sent;
    }
  }
  return true;
}

RequestRead parseRequestHeader(std::span<const std::byte> bytes, LinkRequestHeader& header,
                               uint32_t maxPayload) {
  if (bytes.size() < sizeof header) return RequestRead::Closed;
  // Copied before the checks, so the caller has the header fields even when the result is
  // BadHeader or TooLong.
  std::memcpy(&header, bytes.data(), sizeof header);
  if (!linkMagicMatches(header.magic) || header.version != kLinkVersion) {
    return RequestRead::BadHeader;
  }
  // A payload of exactly maxPayload is accepted. readRequest relies on this check to bound the
  // buffer it allocates.
  if (header.payloadLength > maxPayload) return RequestRead::TooLong;
  return RequestRead::Complete;
}

RequestRead readRequest(int socket, ReceivedRequest& out, uint32_t maxPayload) {
  out.payload.clear();
  std::byte bytes[sizeof out.header];
  if (!Tarvel::receiveAll(socket, bytes, sizeof bytes)) return RequestRead::Closed;
  const RequestRead header = parseRequestHeader(bytes, out.header, maxPayload);
  // The payload of a refused request stays unread in the socket, so the stream is no longer at the
  // start of a message.
  if (header != RequestRead::Complete) return header;
  out.payload.resize(out.header.payloadLength);
  if (!Tarvel::receiveAll(socket, out.payload.data(), out.payload.size())) {
    return RequestRead::CutShort;
  }
  return RequestRead::Complete;
}

LinkReplyHeader replyHeader(LinkStatus status) {
  LinkReplyHeader header;
  header.status = status;
  return header;
}

LinkRequestHeader requestHeader(LinkOp op, size_t payloadBytes) {
  LinkRequestHeader header;
  header.op = static_cast<uint32_t>(op);
  // The field has 32 bits, so payloadBytes must fit in them.
  header.payloadLength = static_cast<uint32_t>(payloadBytes);
  if (op == LinkOp::Frame || op == LinkOp::FrameInProject) header.options = kLinkFrameOptions;
  if (op == LinkOp::CreateCompFromFile) header.options = kLinkCreateCompOptions;
  return header;
}

// The header goes out exactly as given, even if its length disagrees with the payload. Failures up
// to the reply header give nullopt and a reason; a payload that ends early still gives a reply,
// with payloadComplete false.
std::optional<RawReply> rawExchange(const std::string& socketPath, const LinkRequestHeader& header,
                                    std::string_view payload, uint64_t maxPayload,
                                    int receiveTimeoutSeconds, std::string* error) {
  auto failWith = [&](std::string text) -> std::optional<RawReply> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must stay below the array size to leave room for the terminating zero copied next.
  if (socketPath.size() >= sizeof address.sun_path) return failWith("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failWith(std::string("socket: ") + std::strerror(errno));
  const int fd = socket.get();
  // Applies to each receive, not to the whole exchange; zero means no time limit.
  timeval timeout{receiveTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failWith(std::string("connect: ") + std::strerror(errno));
  }
  if (!sendAll(fd, std::as_bytes(std::span(&header, 1)), std::as_bytes(std::span(payload)))) {
    return failWith("request not sent");
  }
  RawReply reply;
  if (!Tarvel::receiveAll(fd, &reply.header, sizeof reply.header))
    return failWith("no reply header");
  // Caps the buffer whatever the reply declares. With 1000 declared and a maximum of 600, 600
  // bytes are read and payloadComplete is false.
  const uint64_t want =
      reply.header.payloadLength < maxPayload ? reply.header.payloadLength : maxPayload;
  reply.payload.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd, reply.payload.data() + got, want - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  reply.payload.resize(got);
  // Compared with the declared length, not with want, so a capped payload counts as incomplete.
  reply.payloadComplete = got == reply.header.payloadLength;
  return reply;
}

}  // namespace aeside::framing
