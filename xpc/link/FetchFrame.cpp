// The frame fetch (TarvelFetchFrame).
#include <tarvel/wire/LinkPhrases.h>
#include "LinkExchanges.h"
#include "LinkTransport.h"
#include "SharedFrameObject.h"

namespace Tarvel::Link {

namespace {

// Seconds a single receive may stay silent, not a limit for the whole frame: pixels that keep
// arriving may take longer in total.
constexpr int kFrameReceiveTimeout = 120;
// Seconds of retrying while connections are refused. The two waits add up: 120 s refused and then
// 120 s without a reply make about 240 s.
constexpr double kFrameBusyWait = 120;

// Used both when the busy wait runs out and when the request or the reply header does not get
// through, so the render treats the two alike.
constexpr std::string_view kNoAnswer = "After Effects did not answer in time";
constexpr std::string_view kConnectFailed = "connect failed: ";
static_assert(kNoAnswer.find(kLinkPhraseDidNotAnswer) != std::string_view::npos,
              "the render tries a frame again later on this phrase");
static_assert(kConnectFailed.starts_with(kLinkPhraseConnectFailed),
              "the render shows the not-running card on this phrase");

// Dividing the nanosecond count keeps the fraction: 1,500,000 ns give 1.5 ms, where a cast to
// whole milliseconds would give 1.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e6;
}

// The pixels named by a shared-memory reply, read into `frame`. Read, not mapped: an object cut
// short after its check fails the read instead of raising SIGBUS in the copy.
bool receiveSharedFrame(int socket, uint64_t nameLength, std::span<std::byte> frame) {
  // Must come before the receive, since the length is the peer's and the buffer is fixed: 64 bytes
  // still fit, 65 are refused.
  if (nameLength > kLinkMaxShmNamePayload) return false;
  char name[kLinkMaxShmNamePayload];
  if (!receiveAll(socket, std::as_writable_bytes(std::span(name, nameLength)))) return false;
  // The name has no terminating zero, so its length travels with it in the view. The expected
  // frame size goes along for the check of the object.
  const UniqueFd object = openSharedFrameObject(std::string_view(name, nameLength), frame.size());
  return object && readSharedFrame(object.get(), frame);
}

float* fetchFrame(const char* comp, const char* project, int64_t timeValue, int32_t timeScale,
                  uint32_t rateNumerator, uint32_t rateDenominator, FrameFetchInfo* info,
                  char* error, size_t errorLength) {
  // Taken before the checks and the connect, so `elapsedMs` includes time spent waiting for a busy
  // After Effects.
  const auto start = Clock::now();
  // Stands in when the caller wants no info, so the code below can write to `out` without testing.
  // The reset clears values left from an earlier call, also for calls that fail.
  FrameFetchInfo local;
  FrameFetchInfo& out = info != nullptr ? *info : local;
  out = FrameFetchInfo{};

  if (comp == nullptr || comp[0] == '\0' || timeScale < 1) {
    fail(error, errorLength, "no comp or bad time");
    return nullptr;
  }
  const std::string_view projectPath = project != nullptr ? project : "";
  if (!validProjectPath(projectPath)) {
    fail(error, errorLength, "bad project path");
    return nullptr;
  }
  const std::string address = sourceAddress(comp, projectPath);
  // The operation and the address both follow from the same `projectPath`; an empty path selects
  // the variant without a project. Change them together.
  LinkRequestHeader request =
      makeRequest(projectPath.empty() ? LinkOp::Frame : LinkOp::FrameInProject, address.size());
  request.timeValue = timeValue;
  request.timeScale = timeScale;
  request.options = kLinkFrameOptions;
  request.rateNumerator = rateNumerator;
  request.rateDenominator = rateDenominator;

  const std::string socketPath = defaultSocketPath();
  const auto socketAddress = makeAddress(socketPath);
  if (!socketAddress) {
    fail(error, errorLength, "socket path too long");
    return nullptr;
  }

  bool busy = false;
  int errorNumber = 0;
  const UniqueFd socket =
      tarvelConnect(*socketAddress, kFrameReceiveTimeout, kFrameBusyWait, busy, errorNumber);
  if (!socket) {
    // `busy` means the process was running but refused connections until the wait ran out. Other
    // connect errors, including a refusal with no process running, get the "connect failed" text
    // with the system's reason and the socket path.
    if (busy) {
      fail(error, errorLength, kNoAnswer);
    } else {
      fail(error, errorLength,
           std::string(kConnectFailed) + systemText(errorNumber) + " " + socketPath);
    }
    return nullptr;
  }
  float* pixels = exchangeFrame(socket.get(), request, address, out, error, errorLength);
  if (pixels != nullptr) out.elapsedMs = millisecondsSince(start);
  return pixels;
}

}  // namespace

// Checks the header step by step before trusting its sizes, then receives the pixels into a malloc
// block. On success the caller owns that block and releases it with free; each failure returns
// null and frees it here.
float* exchangeFrame(int socket, const LinkRequestHeader& request, std::string_view address,
                     FrameFetchInfo& out, char* error, size_t errorLength) {
  LinkReplyHeader reply;
  if (!sendRequest(socket, request, bytesOf(address)) || !receiveReply(socket, reply)) {
    fail(error, errorLength, kNoAnswer);
    return nullptr;
  }
  // Stored before the header is validated, so `out.status` may come from a header that is then
  // refused. Width and height wait until the pixels are complete.
  out.status = reply.status;
  if (!validReply(reply)) {
    fail(error, errorLength, "bad reply header");
    return nullptr;
  }
  if (reply.status != kLinkStatusOk) {
    fail(error, errorLength, statusText(reply.status));
    return nullptr;
  }
  if (reply.payloadLength == 0) {
    // A success without pixels: no frame to show, and nothing to wait for.
    fail(error, errorLength, "After Effects sent no pixels");
    return nullptr;
  }
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit, but
  // gives 4294967296 here and is refused.
  const uint64_t pixels = static_cast<uint64_t>(reply.width) * reply.height;
  if (pixels > kLinkMaxFramePixels) {
    fail(error, errorLength, "frame too large");
    return nullptr;
  }
  // Cannot overflow after the limit above. A 1920 x 1080 frame has 2073600 pixels and takes
  // 33177600 bytes.
  const uint64_t frameBytes = pixels * kLinkBytesPerPixel;
  // No payload fits a frame of zero pixels (an empty one was refused above, and no object
  // serves an empty frame), so it ends in "payload failed"; one byte keeps malloc(0), which may
  // give null, from turning that into "out of memory".
  MallocBlock<std::byte> block(
      static_cast<std::byte*>(std::malloc(frameBytes > 0 ? frameBytes : 1)));
  if (!block) {
    fail(error, errorLength, "out of memory");
    return nullptr;
  }
  const std::span<std::byte> frame(block.get(), frameBytes);
  // `payloadLength` has two meanings: with the flag it counts the bytes of the object's name,
  // without it the pixels themselves, and then it must match the computed size exactly.
  const bool payloadOk = (reply.flags & kLinkReplyFlagSharedMemory) != 0
                             ? receiveSharedFrame(socket, reply.payloadLength, frame)
                             : reply.payloadLength == frameBytes && receiveAll(socket, frame);
  if (!payloadOk) {
    fail(error, errorLength, "payload failed");
    return nullptr;
  }
  out.width = static_cast<int32_t>(reply.width);
  out.height = static_cast<int32_t>(reply.height);
  return reinterpret_cast<float*>(block.release());
}

}  // namespace Tarvel::Link

float* TarvelFetchFrame(const char* comp, const char* project, int64_t timeValue, int32_t timeScale,
                        uint32_t rateNumerator, uint32_t rateDenominator, FrameFetchInfo* info,
                        char* error, size_t errorLength) noexcept {
  return Tarvel::Link::withoutExceptions<float*>(nullptr, error, errorLength, [&] {
    return Tarvel::Link::fetchFrame(comp, project, timeValue, timeScale, rateNumerator,
                                    rateDenominator, info, error, errorLength);
  });
}
