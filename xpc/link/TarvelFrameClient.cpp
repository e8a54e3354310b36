// The link client's transport and its four operations. See TarvelFrameClient.h for the
// contract that all of them share.
#include "TarvelFrameClient.h"

#include "ProcessList.h"
#include "SharedFrameObject.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The receive timeouts are whole seconds and limit each receive call, not the exchange as a whole.
// The busy waits are the seconds for which tarvelConnect goes on retrying a refused connection.
constexpr int kFrameReceiveTimeout = 120;
constexpr double kFrameBusyWait = 120;
constexpr int kRevisionReceiveTimeout = 2;
// Zero allows a single attempt: after the first refusal the elapsed time has already reached the
// limit, so a revision query reports busy without sleeping.
constexpr double kRevisionBusyWait = 0;
constexpr int kCompListReceiveTimeout = 2;
constexpr int kCreateCompReceiveTimeout = 60;
constexpr auto kBusyRetryInterval = std::chrono::milliseconds(250);

// Writes `message` into the caller's buffer: truncated to errorLength - 1 bytes, zero-filled
// behind, always terminated. An absent buffer or length 0 is left alone.
void fail(char* error, size_t errorLength, std::string_view message) {
  if (error == nullptr || errorLength == 0) return;
  // One byte is kept for the terminator. With errorLength 8, "out of memory" gives n = 7: the
  // buffer gets "out of " and one zero byte.
  const size_t n = std::min(message.size(), errorLength - 1);
  std::memcpy(error, message.data(), n);
  std::memset(error + n, 0, errorLength - n);
}

std::string systemText(int errorNumber) { return std::strerror(errorNumber); }

// The braces zero the whole address, which is what puts the terminating zero behind the path that
// makeAddress copies in.
struct SocketAddress {
  sockaddr_un address{};
};

// The zero-filled Unix-domain address of `path`, or nothing when the path (with its terminating
// zero) does not fit.
std::optional<SocketAddress> makeAddress(const std::string& path) {
  if (path.size() > kLinkMaxSocketPath) return std::nullopt;
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  return out;
}

// Has to be applied to every new socket, since the timeout belongs to the descriptor. A receive
// that exceeds it fails with EAGAIN, and transferAll then gives up.
void setSocketOptions(int socket, int receiveTimeoutSeconds) {
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead (Tarvel::sendAll).
  timeval timeout{};
  timeout.tv_sec = receiveTimeoutSeconds;
  timeout.tv_usec = 0;
  (void)setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Waits up to `seconds` for a connect still in progress to end; 0 or -1 with errno set.
int finishConnect(int socket, int seconds) {
  pollfd wanted{socket, POLLOUT, 0};
  int ready;
  do {
    // poll counts in milliseconds, so 120 seconds become 120000. A call interrupted by a signal
    // starts again with the full time.
    ready = ::poll(&wanted, 1, seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int result = 0;
  socklen_t length = sizeof result;
  // Being writable says just that the connect has ended. SO_ERROR tells how: 0 for a connection,
  // otherwise the error number, which is handed on through errno as connect itself would do.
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
  // The original flags are kept so that they can be put back unchanged; the later receives depend
  // on a blocking socket.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address.address),
                     sizeof address.address);
  // An interrupted connect goes on in the background, so it is waited for like one in progress
  // instead of being called a second time.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) rc = finishConnect(socket, waitSeconds);
  if (rc != 0 && errno == EAGAIN) errno = ECONNREFUSED;
  // The fcntl that restores the flags may change errno, and callers read errno to tell a refusal
  // from other failures, so the connect's own value is carried across it.
  const int connectError = errno;
  if (::fcntl(socket, F_SETFL, flags) != 0) return -1;
  errno = connectError;
  return rc;
}

// Connects, and tells a busy After Effects (it refuses connections while its process runs)
// from one that is not there. Retries every 250 ms while busy, for up to `busyWait` seconds.
// Returns the connected socket, or -1 with `busy` and `errorNumber` telling why.
int tarvelConnect(const SocketAddress& address, int32_t receiveTimeout, double busyWait,
                  bool& busy, int& errorNumber) {
  const auto start = Clock::now();
  busy = false;
  errorNumber = 0;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errorNumber = errno;
    return -1;
  }
  // Each round uses a fresh socket: a refused one is closed, and its replacement is made at the
  // end of the loop after the pause. That is why the options are set inside the loop.
  for (;;) {
    setSocketOptions(fd, receiveTimeout);
    if (connectSocket(fd, address, receiveTimeout) == 0) return fd;
    errorNumber = errno;
    ::close(fd);
    // Only a refusal can mean a busy server. Another error, such as ENOENT for a socket file that
    // does not exist, ends the retries at once.
    if (errorNumber != ECONNREFUSED) return -1;

    // A socket file left behind by a process that has ended refuses connections too, so the
    // process list decides between busy and gone. An earlier round may have set `busy`, hence the
    // reset.
    if (!Tarvel::Sys::isProcessRunning("After Effects")) {
      busy = false;
      return -1;
    }
    busy = true;
    const double elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
    // The limit is tested before the pause, so the last attempt can start a little after it: with
    // a limit of 120 s, a refusal at 119.9 s still sleeps 250 ms and tries again at about 120.15
    // s.
    if (elapsed >= busyWait) return -1;

    std::this_thread::sleep_for(kBusyRetryInterval);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      errorNumber = errno;
      return -1;
    }
  }
}

// Fills in the operation and the payload length; the other fields stay as the header type
// initialises them. Callers then add what their operation needs, such as the time of a frame or
// the session of a new composition.
LinkRequestHeader makeRequest(LinkOp op, size_t payloadLength) {
  LinkRequestHeader header;
  header.op = static_cast<uint32_t>(op);
  header.payloadLength = static_cast<uint32_t>(payloadLength);
  return header;
}

// Sends the header and, when there is one, the payload.
bool sendRequest(int socket, const LinkRequestHeader& header, std::string_view payload) {
  if (!Tarvel::sendAll(socket, &header, sizeof header)) return false;
  return payload.empty() || Tarvel::sendAll(socket, payload.data(), payload.size());
}

// Has to hold before the status or the payload length is acted on, because the bytes of a peer
// speaking another protocol or version would be misread as those fields.
bool validReply(const LinkReplyHeader& reply) {
  return linkMagicMatches(reply.magic) && reply.version == kLinkVersion;
}

// Measured on the steady clock, so a change of the system time during a fetch does not distort the
// result.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e6;
}

using MallocBlock = std::unique_ptr<void, decltype(&std::free)>;

}  // namespace

namespace Tarvel {

namespace Sys {
// An unset and an empty HOME both lead to /tmp. The directory is neither created nor checked here.
std::string supportDirectory() {
  const char* home = std::getenv("HOME");
  std::string base = (home != nullptr && home[0] != '\0') ? home : "/tmp";
  return base + "/Library/Application Support/Corvinth";
}
}  // namespace Sys

// A non-empty TARVEL_SOCKET replaces the whole path, not just the directory. The environment is
// read on each call, so a changed value applies to the next request.
std::string defaultSocketPath() {
  const char* fromEnvironment = std::getenv("TARVEL_SOCKET");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return Sys::supportDirectory() + "/tarvel.sock";
}

// Joins both parts with one zero byte: "Main" and "/p/a.aep" give 4 + 1 + 8 = 13 bytes. Without a
// project there is no separator either, and callers choose the operation to match the form they
// send.
std::string sourceAddress(std::string_view comp, std::string_view project) {
  std::string address(comp);
  if (!project.empty()) {
    address.push_back('\0');
    address.append(project);
  }
  return address;
}

// Empty means that no project was named and is accepted. A zero byte inside the path is refused
// because sourceAddress uses it as the separator.
bool validProjectPath(std::string_view project) {
  return project.empty() || (project.front() == '/' && project.size() <= kLinkMaxProjectPath &&
                             project.find('\0') == std::string_view::npos);
}

namespace {

// Repeats `transfer(cursor, left)` until `length` bytes have gone through. A closed peer or an
// error other than an interrupted call ends it with false.
template <typename Byte, typename Transfer>
bool transferAll(Byte* cursor, size_t length, Transfer transfer) {
  // The calls may move fewer bytes than asked for, so the cursor and the rest advance by what
  // really went through. An interrupted call moved nothing and is repeated unchanged. Length 0
  // succeeds without a call.
  while (length > 0) {
    const ssize_t n = transfer(cursor, length);
    if (n > 0) {
      cursor += n;
      length -= static_cast<size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      // A receive timeout arrives here as EAGAIN and ends the transfer. A peer that keeps sending
      // small pieces does not trigger it, as the time starts afresh with each call.
      return false;
    }
  }
  return true;
}

}  // namespace

// After false the buffer may be partly filled, so its contents must not be used; the callers drop
// the block or the header in that case.
bool receiveAll(int socket, void* buffer, size_t length) {
  return transferAll(static_cast<char*>(buffer), length, [socket](char* cursor, size_t left) {
    return ::recv(socket, cursor, left, 0);
  });
}

bool sendAll(int socket, const void* buffer, size_t length) {
  return transferAll(static_cast<const char*>(buffer), length,
                     [socket](const char* cursor, size_t left) {
                       // Without the flag, sending to a peer that has closed raises SIGPIPE, whose
                       // default action ends the process. With it the call fails with EPIPE and
                       // the caller gets false.
                       return ::send(socket, cursor, left, MSG_NOSIGNAL);
                     });
}

const char* statusText(LinkStatus status) {
  switch (status) {
    case 0: return "ok";
    case -2001: return "no project open in After Effects";
    case -2002: return "composition not found";
    case -2003: return "several compositions share this name; set the item ID";
    case -2004: return "item is not a composition";
    case -2005: return "bad request";
    case -2006: return "time outside the composition";
    case -2007: return "cancelled";
    case -2008: return "After Effects did not answer in time";
    case -2009: return "composition changed during render";
    case -2010: return "unexpected AE world type";
    case -2011: return "frame too large";
    case -2012: return "composition version differs from the pinned version";
    case -2013: return "open the linked AEP in After Effects (Source project)";
    case -2014: return "operation ID was already used with different authoring inputs";
    case -2015: return "source must be a matching-format file-backed video with a valid trim";
    case -2016: return "project color scripting is unavailable";
    case -2017: return "project color engine is unsupported by this diagnostic";
    case -2018: return "fixed project color query failed";
    case -2019: return "working profile observation failed";
    case -2020: return "async carrier is not an identity source layer";
    case -2021: return "async carrier checkout is unavailable";
    case -2099: return "internal error";
    // For example, -2050 gives "unknown error" and 5 gives "After Effects error". The client's own
    // results -1 and -3 have no entry either; their explanation is the text in the error buffer.
    default: return status < 0 ? "unknown error" : "After Effects error";
  }
}

ShmMapping::~ShmMapping() {
  // `data` is set once the mapping has succeeded, so an owner dropped before that has nothing to
  // unmap.
  if (data != nullptr) ::munmap(const_cast<void*>(data), size);
}

// Relies on openSharedFrameObject for the checks: the object holds at least `size` bytes and
// `size` is not 0, which mmap would refuse. Its name is already removed, so the same name cannot
// be opened a second time.
std::shared_ptr<ShmMapping> ShmMapping::open(std::string_view name, uint64_t size) noexcept {
  UniqueFd object = openSharedFrameObject(name, size);
  if (!object) return {};
  // The owner exists before the region does, so that nothing mapped is ever left without one.
  std::shared_ptr<ShmMapping> mapping;
  // The function is noexcept, so an allocation failure that escaped would end the process. It
  // becomes an empty result instead.
  try {
    mapping = std::make_shared<ShmMapping>();
  } catch (const std::bad_alloc&) {
    return {};
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, object.get(), 0);
  // The mapping keeps the object alive by itself, so the descriptor is not needed any longer,
  // whether or not mmap succeeded.
  object.reset();
  // MAP_FAILED is not a null pointer. It has to be caught before `data` is stored, or the
  // destructor would try to unmap it.
  if (data == MAP_FAILED) return {};
  mapping->data = data;
  mapping->size = size;
  return mapping;
}

// Both ranges must be finite and rise strictly, so equal ends such as 0.5 and 0.5 are refused. The
// comparisons alone would let an infinite end pass.
bool validLevels(const AuthoringLevels& levels) {
  return std::isfinite(levels.inLow) && std::isfinite(levels.inHigh) &&
         std::isfinite(levels.outLow) && std::isfinite(levels.outHigh) &&
         levels.inLow < levels.inHigh && levels.outLow < levels.outHigh;
}

// Expects a frame rate that is already known to be positive; validAuthoring checks it before
// calling. The scales are tested before they are used as divisors.
bool validAuthoringTime(const AuthoringWire& wire) {
  if (wire.startValue < 0 || wire.startScale < 1 || wire.startScale > 1000000) return false;
  if (wire.durationValue < 1 || wire.durationScale < 1 || wire.durationScale > 1000000) {
    return false;
  }
  const double duration = static_cast<double>(wire.durationValue) / wire.durationScale;
  // A duration may run from 1/120 of a second, one frame at the highest accepted rate, to 21600 s,
  // which is six hours. The start has the same upper limit.
  if (duration < 1.0 / 120.0 || duration > 21600.0) return false;
  if (static_cast<double>(wire.startValue) / wire.startScale > 21600.0) return false;
  // The duration must cover at least one frame. Cross-multiplying in 64 bits avoids rounding: at
  // 30000/1001 frames per second, a duration of 1001/30000 s gives 30030000 on both sides and
  // passes, while 1000/30000 s gives 30000000 against 30030000 and fails.
  return static_cast<int64_t>(wire.durationValue) * wire.frameRateNum >=
         static_cast<int64_t>(wire.durationScale) * wire.frameRateDen;
}

namespace {

// The length counts bytes, not characters. Zero bytes are refused because encodeAuthoring
// separates its strings with them.
bool validName(std::string_view name, size_t maxLength) {
  return !name.empty() && name.size() <= maxLength && name.find('\0') == std::string_view::npos;
}

bool validAbsolutePath(std::string_view path) {
  // validName comes first because it refuses an empty path, on which front() would be undefined.
  return validName(path, kLinkMaxProjectPath) && path.front() == '/';
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Both parts must be positive, so the division is defined and the sign is known. For example,
// 30000/1001 is about 29.97 and lies within the frame rate limits of 1 and 120.
bool ratioWithin(int32_t numerator, int32_t denominator, double low, double high) {
  if (numerator < 1 || denominator < 1 || denominator > 1000000) return false;
  const double ratio = static_cast<double>(numerator) / denominator;
  return ratio >= low && ratio <= high;
}

}  // namespace

// Gathers all checks that encodeAuthoring relies on, so it has to run first. The time check stands
// last because it uses the frame rate verified just above it.
bool validAuthoring(const AuthoringSpec& spec) {
  const AuthoringWire& wire = spec.wire;
  // Every byte of the fixed-size field has to be a lower-case hex digit. Upper-case digits and
  // zero bytes are refused.
  for (char c : wire.operationId) {
    if (!isLowerHexDigit(c)) return false;
  }
  if (!validName(spec.compName, 127)) return false;
  if (!validAbsolutePath(spec.projectPath)) return false;
  if (!validAbsolutePath(spec.sourcePath)) return false;
  if (spec.hasLevels && !validLevels(spec.levels)) return false;
  if (wire.width < 1 || wire.width > 8192 || wire.height < 1 || wire.height > 8192) return false;
  if (!ratioWithin(wire.pixelAspectNum, wire.pixelAspectDen, 0.0625, 16.0)) return false;
  if (!ratioWithin(wire.frameRateNum, wire.frameRateDen, 1.0, 120.0)) return false;
  return validAuthoringTime(wire);
}

// Lays out the raw bytes of the wire structure, the levels if present, and then the three strings.
// Only the first two strings are followed by a zero; the last one ends with the payload. For "A",
// "/p" and "/s" the text part takes 1 + 1 + 2 + 1 + 2 = 7 bytes.
std::string encodeAuthoring(const AuthoringSpec& spec) {
  std::string payload(reinterpret_cast<const char*>(&spec.wire), sizeof spec.wire);
  if (spec.hasLevels) {
    payload.append(reinterpret_cast<const char*>(&spec.levels), sizeof spec.levels);
  }
  payload.append(spec.compName);
  payload.push_back('\0');
  payload.append(spec.projectPath);
  payload.push_back('\0');
  payload.append(spec.sourcePath);
  return payload;
}

}  // namespace Tarvel

namespace {

// Runs one request on its own connection: check the input, connect, exchange headers, size the
// block from the reply, then fill it from shared memory or from the socket. On success the caller
// owns the returned block, which comes from malloc.
float* fetchFrame(const char* comp, const char* project, int64_t timeValue, int32_t timeScale,
                  uint32_t rateNumerator, uint32_t rateDenominator, FrameFetchInfo* info,
                  char* error, size_t errorLength) {
  const auto start = Clock::now();
  FrameFetchInfo local;
  FrameFetchInfo& out = info != nullptr ? *info : local;
  out = FrameFetchInfo{};

  if (comp == nullptr || comp[0] == '\0' || timeScale < 1) {
    fail(error, errorLength, "no comp or bad time");
    return nullptr;
  }
  const std::string_view projectPath = project != nullptr ? project : "";
  if (!Tarvel::validProjectPath(projectPath)) {
    fail(error, errorLength, "bad project path");
    return nullptr;
  }
  const std::string address = Tarvel::sourceAddress(comp, projectPath);
  // The operation has to agree with the address: the project form tells the server to expect a
  // second part behind a zero byte.
  LinkRequestHeader request =
      makeRequest(projectPath.empty() ? LinkOp::Frame : LinkOp::FrameInProject, address.size());
  request.timeValue = timeValue;
  request.timeScale = timeScale;
  request.options = kLinkFrameOptions;
  request.rateNumerator = rateNumerator;
  request.rateDenominator = rateDenominator;

  // Kept in a variable because the text of a failed connect names the path.
  const std::string socketPath = Tarvel::defaultSocketPath();
  const auto socketAddress = makeAddress(socketPath);
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return nullptr;
  }

  bool busy = false;
  int errorNumber = 0;
  UniqueFd socket(tarvelConnect(*socketAddress, kFrameReceiveTimeout, kFrameBusyWait, busy,
                                errorNumber));
  if (!socket) {
    if (busy) {
      fail(error, errorLength, "After Effects did not answer in time");
    } else {
      fail(error, errorLength,
           "connect failed: " + systemText(errorNumber) + " " + socketPath);
    }
    return nullptr;
  }

  LinkReplyHeader reply;
  if (!sendRequest(socket.get(), request, address) ||
      !Tarvel::receiveAll(socket.get(), &reply, sizeof reply)) {
    fail(error, errorLength, "After Effects did not answer in time");
    return nullptr;
  }
  // Stored ahead of the checks, so the caller's info also carries the received status when one of
  // the tests below ends the fetch.
  out.status = reply.status;
  if (!validReply(reply)) {
    fail(error, errorLength, "bad reply header");
    return nullptr;
  }
  if (reply.status != 0) {
    fail(error, errorLength, Tarvel::statusText(reply.status));
    return nullptr;
  }
  if (reply.payloadLength == 0) {
    // A success without pixels: no frame to show, and nothing to wait for.
    fail(error, errorLength, "After Effects sent no pixels");
    return nullptr;
  }
  // The cast makes the product 64 bits wide. A reply of 70000 by 70000 would be 4900000000 pixels,
  // more than 32 bits hold, and could wrap to a small number that passes the limit.
  const uint64_t pixels = static_cast<uint64_t>(reply.width) * reply.height;
  if (pixels > kLinkMaxFramePixels) {
    fail(error, errorLength, "frame too large");
    return nullptr;
  }
  const uint64_t frameBytes = pixels * kLinkBytesPerPixel;
  // No payload fits a frame of zero pixels (an empty one was refused above, and no mapping is
  // empty), so it ends in "payload failed"; one byte keeps malloc(0), which may give null, from
  // turning that into "out of memory".
  MallocBlock block(std::malloc(frameBytes > 0 ? frameBytes : 1), &std::free);
  if (!block) {
    fail(error, errorLength, "out of memory");
    return nullptr;
  }

  bool payloadOk = false;
  // With this flag the payload is the name of a shared-memory object and the pixels are read from
  // that object; without it the payload is the pixels themselves.
  if ((reply.flags & kLinkReplyFlagSharedMemory) != 0) {
    // The length comes from the reply, and it is tested before the name is received into a buffer
    // of exactly this size.
    if (reply.payloadLength <= kLinkMaxShmNamePayload) {
      char name[kLinkMaxShmNamePayload];
      if (Tarvel::receiveAll(socket.get(), name, reply.payloadLength)) {
        // Read, not mapped: an object cut short after its check fails the read instead of
        // raising SIGBUS in the copy.
        const UniqueFd object = Tarvel::openSharedFrameObject(
            std::string_view(name, reply.payloadLength), frameBytes);
        payloadOk = object && Tarvel::readSharedFrame(
                                  object.get(), std::span(static_cast<std::byte*>(block.get()),
                                                          frameBytes));
      }
    }
  } else if (reply.payloadLength == frameBytes) {
    // Inline pixels are read when the announced length equals the size computed from width and
    // height. On a mismatch nothing is read and the fetch ends in "payload failed".
    payloadOk = Tarvel::receiveAll(socket.get(), block.get(), frameBytes);
  }
  socket.reset();

  if (!payloadOk) {
    fail(error, errorLength, "payload failed");
    return nullptr;
  }
  // The dimensions and the elapsed time are filled in on success alone. The time counts from the
  // start of the call and so includes waiting for a busy After Effects.
  out.width = static_cast<int32_t>(reply.width);
  out.height = static_cast<int32_t>(reply.height);
  out.elapsedMs = millisecondsSince(start);
  return static_cast<float*>(block.release());
}

// Returns 0 on success, the server's own status when it refuses, -3 when After Effects is busy or
// does not answer, and -1 for the other failures. `session` and `revision` are written on success
// alone, and either may be null.
LinkStatus fetchRevision(const char* comp, const char* project, uint64_t* session,
                         uint64_t* revision, char* error, size_t errorLength) {
  if (comp == nullptr || comp[0] == '\0') {
    fail(error, errorLength, "no comp");
    return -1;
  }
  const std::string_view projectPath = project != nullptr ? project : "";
  if (!Tarvel::validProjectPath(projectPath)) {
    fail(error, errorLength, "bad project path");
    return -1;
  }
  const std::string address = Tarvel::sourceAddress(comp, projectPath);
  const LinkRequestHeader request = makeRequest(
      projectPath.empty() ? LinkOp::Revision : LinkOp::RevisionInProject, address.size());

  const auto socketAddress = makeAddress(Tarvel::defaultSocketPath());
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return -1;
  }
  bool busy = false;
  int errorNumber = 0;
  UniqueFd socket(tarvelConnect(*socketAddress, kRevisionReceiveTimeout, kRevisionBusyWait, busy,
                                errorNumber));
  if (!socket) {
    if (busy) {
      fail(error, errorLength, "After Effects is busy");
      return -3;
    }
    fail(error, errorLength, "connect failed: " + systemText(errorNumber));
    return -1;
  }

  LinkReplyHeader reply;
  const bool exchanged = sendRequest(socket.get(), request, address) &&
                         Tarvel::receiveAll(socket.get(), &reply, sizeof reply);
  socket.reset();
  // The connection was accepted but the exchange broke off or ran into the two-second timeout. It
  // counts as busy, so a caller can tell it from -1 and ask again later.
  if (!exchanged) {
    fail(error, errorLength, "After Effects is busy");
    return -3;
  }
  if (!validReply(reply)) {
    fail(error, errorLength, "transport failed");
    return -1;
  }
  if (reply.status != 0) {
    fail(error, errorLength, Tarvel::statusText(reply.status));
    return reply.status;
  }
  if (session != nullptr) *session = reply.session;
  if (revision != nullptr) *revision = reply.revision;
  return 0;
}

// Creates the socket, sets its options and connects once, without busy detection: the shape
// the comp-list and create-comp operations share. Writes the failure text itself.
UniqueFd connectOnce(int receiveTimeoutSeconds, char* error, size_t errorLength) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    fail(error, errorLength, "socket() failed");
    return {};
  }
  setSocketOptions(socket.get(), receiveTimeoutSeconds);
  const auto socketAddress = makeAddress(Tarvel::defaultSocketPath());
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return {};
  }
  if (connectSocket(socket.get(), *socketAddress, receiveTimeoutSeconds) != 0) {
    // The text is built from errno before the return closes the socket, since closing may change
    // errno.
    fail(error, errorLength, "connect failed: " + systemText(errno));
    return {};
  }
  return socket;
}

// Returns a malloc block that the caller has to free. Unlike a frame fetch it does not wait for a
// busy After Effects; a refused connection is reported at once.
char* listCompsJSON(size_t* length, char* error, size_t errorLength) {
  UniqueFd socket = connectOnce(kCompListReceiveTimeout, error, errorLength);
  if (!socket) return nullptr;

  LinkReplyHeader reply;
  if (!sendRequest(socket.get(), makeRequest(LinkOp::ListComps, 0), {}) ||
      !Tarvel::receiveAll(socket.get(), &reply, sizeof reply) || !validReply(reply)) {
    fail(error, errorLength, "transport failed");
    return nullptr;
  }
  if (reply.status != 0) {
    fail(error, errorLength, Tarvel::statusText(reply.status));
    return nullptr;
  }
  // Tested before allocating, so the announced length cannot ask for more than the limit, and an
  // empty list text counts as an error.
  if (reply.payloadLength == 0 || reply.payloadLength > kLinkMaxCompListBytes) {
    fail(error, errorLength, "bad comp list size");
    return nullptr;
  }
  MallocBlock block(std::malloc(reply.payloadLength + 1), &std::free);
  if (!block) {
    fail(error, errorLength, "out of memory");
    return nullptr;
  }
  const bool received = Tarvel::receiveAll(socket.get(), block.get(), reply.payloadLength);
  socket.reset();
  if (!received) {
    fail(error, errorLength, "comp list read failed");
    return nullptr;
  }
  auto* text = static_cast<char*>(block.release());
  // The extra byte allocated above holds this zero. `*length` does not count it.
  text[reply.payloadLength] = '\0';
  if (length != nullptr) *length = reply.payloadLength;
  return text;
}

LinkStatus createCompFromFile(const char* compName, const char* projectPath,
                              const char* sourcePath, uint64_t session, const char* operationId,
                              int32_t width, int32_t height, int32_t frameRateNum,
                              int32_t frameRateDen, int32_t durationValue, int32_t durationScale,
                              char** reply, char* error, size_t errorLength) {
  // Cleared before anything can fail, so the caller finds either null or a text of its own to
  // free, whatever the result.
  if (reply != nullptr) *reply = nullptr;

  Tarvel::AuthoringSpec spec;
  if (operationId != nullptr) {
    std::memcpy(spec.wire.operationId, operationId, sizeof spec.wire.operationId);
  }
  spec.wire.width = width;
  spec.wire.height = height;
  spec.wire.pixelAspectNum = 1;
  spec.wire.pixelAspectDen = 1;
  spec.wire.frameRateNum = frameRateNum;
  spec.wire.frameRateDen = frameRateDen;
  spec.wire.startValue = 0;
  spec.wire.startScale = 1;
  spec.wire.durationValue = durationValue;
  spec.wire.durationScale = durationScale;
  spec.compName = compName != nullptr ? compName : "";
  spec.projectPath = projectPath != nullptr ? projectPath : "";
  spec.sourcePath = sourcePath != nullptr ? sourcePath : "";
  spec.hasLevels = false;

  // A null ID is refused here together with the field checks. Nothing has been sent yet at this
  // point, so the project is untouched.
  if (operationId == nullptr || !Tarvel::validAuthoring(spec)) {
    fail(error, errorLength, "invalid send request");
    return -1;
  }
  const std::string payload = Tarvel::encodeAuthoring(spec);
  LinkRequestHeader request = makeRequest(LinkOp::CreateCompFromFile, payload.size());
  request.session = session;
  request.options = kLinkCreateCompOptions;

  UniqueFd socket = connectOnce(kCreateCompReceiveTimeout, error, errorLength);
  if (!socket) return -1;

  LinkReplyHeader replyHeader;
  if (!sendRequest(socket.get(), request, payload) ||
      !Tarvel::receiveAll(socket.get(), &replyHeader, sizeof replyHeader) ||
      !validReply(replyHeader)) {
    fail(error, errorLength, "transport failed");
    return -1;
  }
  // The text is taken before the status is judged, so a refusal can still hand its details to the
  // caller. A missing, oversized or broken-off text leaves `*reply` null and does not change the
  // result, which depends on the status.
  if (reply != nullptr && replyHeader.payloadLength >= 1 &&
      replyHeader.payloadLength <= kLinkMaxReplyTextBytes) {
    MallocBlock text(std::malloc(replyHeader.payloadLength + 1), &std::free);
    if (text && Tarvel::receiveAll(socket.get(), text.get(), replyHeader.payloadLength)) {
      static_cast<char*>(text.get())[replyHeader.payloadLength] = '\0';
      *reply = static_cast<char*>(text.release());
    }
  }
  socket.reset();

  if (replyHeader.status != 0) {
    fail(error, errorLength, Tarvel::statusText(replyHeader.status));
    return replyHeader.status;
  }
  return 0;
}

// The only exceptions the bodies can meet are those of their small strings running out of
// memory; the entry points turn them into an ordinary failure.
constexpr std::string_view kOutOfMemory = "out of memory";

}  // namespace

float* TarvelFetchFrame(const char* comp, const char* project, int64_t timeValue,
                        int32_t timeScale, uint32_t rateNumerator, uint32_t rateDenominator,
                        FrameFetchInfo* info, char* error, size_t errorLength) noexcept {
  // The function is noexcept, so an exception leaving it would end the process. The message is a
  // constant and fail() copies it without allocating, so reporting works even when memory has run
  // out.
  try {
    return fetchFrame(comp, project, timeValue, timeScale, rateNumerator, rateDenominator, info,
                      error, errorLength);
  } catch (...) {
    fail(error, errorLength, kOutOfMemory);
    return nullptr;
  }
}

LinkStatus TarvelFetchRevision(const char* comp, const char* project, uint64_t* session,
                               uint64_t* revision, char* error, size_t errorLength) noexcept {
  try {
    return fetchRevision(comp, project, session, revision, error, errorLength);
  } catch (...) {
    fail(error, errorLength, kOutOfMemory);
    // Out of memory shares -1 with the other local failures; the text tells them apart.
    return -1;
  }
}

char* Tarvel::listCompsJSON(size_t* length, char* error, size_t errorLength) noexcept {
  try {
    // The leading :: selects the function of the unnamed namespace. Without it the name would be
    // looked up in Tarvel first and this function would call itself.
    return ::listCompsJSON(length, error, errorLength);
  } catch (...) {
    fail(error, errorLength, kOutOfMemory);
    return nullptr;
  }
}

char* TarvelListCompsJSON(char* error, size_t errorLength) noexcept {
  // No length is asked for, so the caller finds the end by the terminating zero and frees the text
  // with free().
  return Tarvel::listCompsJSON(nullptr, error, errorLength);
}

LinkStatus TarvelCreateCompFromFile(const char* compName, const char* projectPath,
                                    const char* sourcePath, uint64_t session,
                                    const char* operationId, int32_t width, int32_t height,
                                    int32_t frameRateNum, int32_t frameRateDen,
                                    int32_t durationValue, int32_t durationScale, char** reply,
                                    char* error, size_t errorLength) noexcept {
  // A nonzero status from the server passes through as it is, while local failures give -1. A text
  // stored in `reply` belongs to the caller even when the status reports an error.
  try {
    return createCompFromFile(compName, projectPath, sourcePath, session, operationId, width,
                              height, frameRateNum, frameRateDen, durationValue, durationScale,
                              reply, error, errorLength);
  } catch (...) {
    fail(error, errorLength, kOutOfMemory);
    return -1;
  }
}
