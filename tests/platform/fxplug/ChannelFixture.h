// What the channel tests share: sequenced-packet socket pairs, a raw end that writes and reads
// packets with fds as any peer could, surfaces to pass, and the process's open fds to count.
#pragma once

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/fxwire/FxWireProtocol.h>
#include <tarvel/surface/IOSurface.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace fxwiretest {

inline constexpr int kPacketDeadlineMs = 30000;

inline std::pair<UniqueFd, UniqueFd> seqpacketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The fds open in this process now.
inline size_t openFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Writes one packet with `fds` attached, as a peer's sendmsg would; false when it was not sent.
inline bool sendPacket(int socket, std::span<const uint8_t> bytes, std::span<const int> fds = {}) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr) return false;
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Lets a raw end send a packet as large as any (the default buffer takes about 208 KiB).
inline void allowLargePackets(int socket) {
  const int size = 1 << 20;
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

enum class Arrival { Packet, EndOfStream, Nothing };

// Waits (with the fault deadline) for the next packet; its bytes and fds land in the outputs.
inline Arrival receivePacket(int socket, std::vector<uint8_t>* bytes = nullptr,
                             std::vector<UniqueFd>* fds = nullptr) {
  pollfd p{socket, POLLIN, 0};
  if (::poll(&p, 1, kPacketDeadlineMs) != 1) return Arrival::Nothing;
  std::vector<uint8_t> buffer(kFxWireHeaderSize + kFxWireMaxPayload);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFxWireMaxFds)];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) return Arrival::Nothing;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      if (fds != nullptr) fds->push_back(std::move(owned));
    }
  }
  if (got == 0) return Arrival::EndOfStream;
  if (bytes != nullptr) bytes->assign(buffer.begin(), buffer.begin() + got);
  return Arrival::Packet;
}

// A float RGBA surface of the size given.
inline std::shared_ptr<IOSurface> floatSurface(uint32_t width, uint32_t height) {
  IOSurface::Properties p;
  p.width = width;
  p.height = height;
  p.pixelFormat = kCVPixelFormatType_128RGBAFloat;
  return IOSurface::create(p);
}

}  // namespace fxwiretest
