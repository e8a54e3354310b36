// The link transport: connecting (bounded, with busy detection), sending and receiving whole
// buffers, the request and the reply header, and the error buffer.
#include "LinkTransport.h"

#include <tarvel/link/TarvelFrameClient.h>
#include "ProcessList.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace Tarvel {

namespace {

constexpr auto kBusyRetryInterval = std::chrono::milliseconds(250);

// Repeats `transfer(rest)` until every byte of `bytes` has gone through. A closed peer or an
// error other than an interrupted call ends it with false.
template <typename Byte, typename Transfer>
bool transferAll(std::span<Byte> bytes, Transfer transfer) {
  while (!bytes.empty()) {
    const ssize_t n = transfer(bytes);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool receiveAll(int socket, std::span<std::byte> buffer) {
  return transferAll(buffer, [socket](std::span<std::byte> rest) {
    return ::recv(socket, rest.data(), rest.size(), 0);
  });
}

bool sendAll(int socket, std::span<const std::byte> buffer) {
  return transferAll(buffer, [socket](std::span<const std::byte> rest) {
    return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
  });
}

bool receiveAll(int socket, void* buffer, size_t length) {
  return receiveAll(socket, std::span(static_cast<std::byte*>(buffer), length));
}

bool sendAll(int socket, const void* buffer, size_t length) {
  return sendAll(socket, std::span(static_cast<const std::byte*>(buffer), length));
}

namespace Link {

void fail(char* error, size_t errorLength, std::string_view message) noexcept {
  if (error == nullptr || errorLength == 0) return;
  const size_t n = std::min(message.size(), errorLength - 1);
  std::memcpy(error, message.data(), n);
  std::memset(error + n, 0, errorLength - n);
}

std::string systemText(int errorNumber) { return std::strerror(errorNumber); }

namespace {

void setSocketOptions(int socket, int receiveTimeoutSeconds) {
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead (Tarvel::sendAll).
  timeval timeout{};
  timeout.tv_sec = receiveTimeoutSeconds;
  timeout.tv_usec = 0;
  (void)setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

UniqueFd newSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Waits up to `seconds` for a connect still in progress to end; 0 or -1 with errno set.
int finishConnect(int socket, int seconds) {
  pollfd wanted{socket, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&wanted, 1, seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int result = 0;
  socklen_t length = sizeof result;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &result, &length) != 0) return -1;
  errno = result;
  return result == 0 ? 0 : -1;
}

// Connects without ever waiting for room in the listener's queue. On Linux a blocking connect
// to a Unix socket whose queue is full (a stopped or hung After Effects that does not accept)
// waits for room without limit, where macOS refuses it: so the connect is made non-blocking,
// a full queue answers at once, and it is reported as the refused connection it is there,
// busy detection included. A connect left in progress (which Unix sockets do not do on Linux)
// is waited for up to `waitSeconds`. The socket is blocking again afterwards.
// Returns 0, or -1 with errno set.
int connectSocket(int socket, const SocketAddress& address, int waitSeconds) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address.address),
                     sizeof address.address);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) rc = finishConnect(socket, waitSeconds);
  if (rc != 0 && errno == EAGAIN) errno = ECONNREFUSED;
  const int connectError = errno;
  if (::fcntl(socket, F_SETFL, flags) != 0) return -1;
  errno = connectError;
  return rc;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
}

}  // namespace

UniqueFd tarvelConnect(const SocketAddress& address, int32_t receiveTimeout, double busyWait,
                       bool& busy, int& errorNumber) {
  const auto start = Clock::now();
  busy = false;
  errorNumber = 0;

  UniqueFd socket = newSocket();
  for (;;) {
    if (!socket) {
      errorNumber = errno;
      return {};
    }
    setSocketOptions(socket.get(), receiveTimeout);
    if (connectSocket(socket.get(), address, receiveTimeout) == 0) return socket;
    errorNumber = errno;
    socket.reset();
    if (errorNumber != ECONNREFUSED) return {};

    if (!Sys::isProcessRunning("After Effects")) {
      busy = false;
      return {};
    }
    busy = true;
    if (secondsSince(start) >= busyWait) return {};

    std::this_thread::sleep_for(kBusyRetryInterval);
    socket = newSocket();
  }
}

UniqueFd connectOnce(int receiveTimeoutSeconds, char* error, size_t errorLength) {
  UniqueFd socket = newSocket();
  if (!socket) {
    fail(error, errorLength, "socket() failed");
    return {};
  }
  setSocketOptions(socket.get(), receiveTimeoutSeconds);
  const auto socketAddress = makeAddress(defaultSocketPath());
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return {};
  }
  if (connectSocket(socket.get(), *socketAddress, receiveTimeoutSeconds) != 0) {
    fail(error, errorLength, "connect failed: " + systemText(errno));
    return {};
  }
  return socket;
}

LinkRequestHeader makeRequest(LinkOp op, size_t payloadLength) {
  LinkRequestHeader header;
  header.op = static_cast<uint32_t>(op);
  header.payloadLength = static_cast<uint32_t>(payloadLength);
  return header;
}

bool sendRequest(int socket, const LinkRequestHeader& header, std::span<const std::byte> payload) {
  if (!sendAll(socket, std::as_bytes(std::span(&header, 1)))) return false;
  return payload.empty() || sendAll(socket, payload);
}

bool receiveReply(int socket, LinkReplyHeader& reply) {
  return receiveAll(socket, std::as_writable_bytes(std::span(&reply, 1)));
}

bool validReply(const LinkReplyHeader& reply) {
  return linkMagicMatches(reply.magic) && reply.version == kLinkVersion;
}

}  // namespace Link

}  // namespace Tarvel
