// The frame exchange's reply decoding (header checks, size limits, inline pixels, the
// shared-memory name and its object), driven by one fuzz input as the server's whole reply.
//
// Input: one control byte for this harness, then the reply. A shared-memory name in the reply
// gets this process's prefix written over its first bytes, so that the client only ever opens,
// and removes, objects of this fuzzer's own, and nothing is left in /dev/shm. The control byte
// says what lies behind the name: bit 0 set, an object this harness makes; bits 1 and 2 which
// one: a regular file of the frame's size, one byte short of it, one byte over, or a FIFO.
// A frame the client would take that is larger than 4 MiB is made smaller (its sides cut)
// before the reply goes out: the decoding is the same at every size, and a block of up to a
// gigabyte per run, which the address sanitizer poisons page by page, would hold the fuzzer to
// a few runs a second. The largest size itself is a row of the frame fetch tests.
#include "LinkExchanges.h"
#include "ReplyChannel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Tarvel::Fuzz::fault;

// Frames the client is given, and the objects behind their names, are at most this large.
constexpr size_t kMaxObjectBytes = size_t{4} << 20;
constexpr uint64_t kMaxFramePixels = kMaxObjectBytes / kLinkBytesPerPixel;
constexpr uint32_t kMaxFrameSide = 512;

enum class ObjectKind { Exact, Short, Long, Fifo };

const std::string& namePrefix() {
  static const std::string prefix = [] {
    char text[16];
    std::snprintf(text, sizeof text, "/tfz%08x.", static_cast<unsigned>(::getpid()));
    return std::string(text);
  }();
  return prefix;
}

uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> made(kMaxObjectBytes + 1);
    for (size_t i = 0; i < made.size(); ++i) made[i] = patternByte(i);
    return made;
  }();
  return bytes;
}

bool nameExists(const std::string& name) {
  return ::access(("/dev/shm" + name).c_str(), F_OK) == 0;
}

// Makes the object the control byte asks for; false when none was made.
bool makeObject(const std::string& name, ObjectKind kind, uint64_t frameBytes) {
  if (kind == ObjectKind::Fifo) return ::mkfifo(("/dev/shm" + name).c_str(), 0600) == 0;
  const uint64_t size = kind == ObjectKind::Short  ? frameBytes - 1
                        : kind == ObjectKind::Long ? frameBytes + 1
                                                   : frameBytes;
  if (frameBytes == 0 || size > kMaxObjectBytes + 1) return false;
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, pattern().data(), size, 0) == static_cast<ssize_t>(size);
  ::close(fd);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> reply(data + 1, data + size);

  LinkReplyHeader header;
  const bool headerArrives = reply.size() >= sizeof header;
  if (headerArrives) std::memcpy(&header, reply.data(), sizeof header);
  const uint64_t framePixels = uint64_t{header.width} * header.height;
  if (framePixels <= kLinkMaxFramePixels && framePixels > kMaxFramePixels) {
    header.width = std::min<uint32_t>(header.width, kMaxFrameSide);
    header.height = std::min<uint32_t>(header.height, kMaxFramePixels / header.width);
    std::memcpy(reply.data(), &header, sizeof header);
  }
  const uint64_t frameBytes = uint64_t{header.width} * header.height * kLinkBytesPerPixel;
  const bool shared = headerArrives && (header.flags & kLinkReplyFlagSharedMemory) != 0;

  // The name as the system will see it, once it is ours: up to its first zero byte.
  std::string name;
  if (shared && header.payloadLength <= kLinkMaxShmNamePayload &&
      reply.size() >= sizeof header + header.payloadLength && header.payloadLength > 0 &&
      reply[sizeof header] == '/') {
    uint8_t* region = reply.data() + sizeof header;
    const size_t length = static_cast<size_t>(header.payloadLength);
    std::memcpy(region, namePrefix().data(), std::min(length, namePrefix().size()));
    const char* text = reinterpret_cast<const char*>(region);
    name.assign(text, ::strnlen(text, length));
  }
  const bool ours = name.size() > namePrefix().size() && name.size() <= kLinkMaxShmName &&
                    name.starts_with(namePrefix()) && name.find('/', 1) == std::string::npos;
  const bool made = ours && (control & 1) != 0 &&
                    makeObject(name, static_cast<ObjectKind>((control >> 1) & 3), frameBytes);

  float* pixels = nullptr;
  FrameFetchInfo info;
  char error[256] = {};
  {
    Tarvel::Fuzz::ReplyChannel channel(reply);
    if (!channel.ok()) fault("no socket pair");
    LinkRequestHeader request;
    request.op = static_cast<uint32_t>(LinkOp::Frame);
    request.payloadLength = 4;
    request.options = kLinkFrameOptions;
    pixels =
        Tarvel::Link::exchangeFrame(channel.client(), request, "Main", info, error, sizeof error);
  }

  if (headerArrives && info.status != header.status) fault("the reply's status was not kept");
  if (pixels == nullptr) {
    Tarvel::Fuzz::expectFailureText(error, sizeof error);
  } else {
    if (uint64_t(info.width) * uint64_t(info.height) * kLinkBytesPerPixel != frameBytes) {
      fault("the frame's size is not the reply's");
    }
    const uint8_t* expected = shared ? pattern().data() : reply.data() + sizeof header;
    if (shared && !made) fault("pixels from no object");
    if (!shared && reply.size() < sizeof header + frameBytes) fault("pixels that never came");
    if (std::memcmp(pixels, expected, frameBytes) != 0) fault("the pixels are not the sent ones");
    if (shared && nameExists(name)) fault("the object's name was left behind");
  }
  std::free(pixels);
  if (made) {
    ::shm_unlink(name.c_str());
    ::unlink(("/dev/shm" + name).c_str());
  }
  return 0;
}
