// The link client: the effect's only way to reach After Effects.
//
// Common principles of the four operations (TarvelFetchFrame, TarvelFetchRevision,
// TarvelListCompsJSON, TarvelCreateCompFromFile):
//  - One request per connection: each call creates its own socket, connects, sends one
//    request, receives one reply and closes the socket on every path, failures included.
//    Nothing is cached or shared between calls; the environment is read afresh each time.
//  - Calls are synchronous and block their thread for the whole exchange, within each
//    operation's own limits: a connect never waits for room in a full listen queue (that reads
//    as a refused connection, busy detection included), and every receive has its timeout.
//    They are safe to make from any number of threads at once. They never throw: running out
//    of memory for their own small strings fails the call with "out of memory" (-1 for the
//    status results).
//  - Failures are reported by the result (null, or a non-zero status) and by one line of text
//    written into the caller's error buffer `error` of `errorLength` bytes: truncated to
//    errorLength - 1 bytes, zero-filled behind, always terminated. An absent buffer or a length
//    of 0 is left untouched; on success the buffer is never written. Callers pass 256 bytes.
//  - Statuses: 0 success; the server's non-zero status is passed through (see statusText);
//    -1 (kLinkStatusClientFailure) a failure found by the client or in the transport;
//    -3 (kLinkStatusBusy, revision only) After Effects busy or silent.
//  - Every heap block handed to a caller (frame pixels, comp-list text, create-comp reply text)
//    comes from malloc and belongs to the caller, who releases it with free.
#pragma once

#include <tarvel/wire/AuthoringRecord.h>
#include <tarvel/wire/LinkWire.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Tarvel {

namespace Sys {
// $HOME (or "/tmp" when unset or empty) + "/Library/Application Support/Corvinth", without a
// trailing "/". Neither tested for existence nor created.
std::string supportDirectory();
}  // namespace Sys

// $TARVEL_SOCKET when set and not empty (unchanged, unchecked), else
// supportDirectory() + "/tarvel.sock". Resolved afresh on every call.
std::string defaultSocketPath();

// The comp address: `comp` alone when `project` is empty, else comp, one zero byte, project.
std::string sourceAddress(std::string_view comp, std::string_view project);

// A non-empty project path must begin with "/", be at most 4096 bytes and hold no zero byte.
[[nodiscard]] bool validProjectPath(std::string_view project);

// Receives exactly `buffer.size()` bytes into `buffer`, retrying interrupted calls. False when
// the peer closes early, on any other error, and on the socket's receive timeout. An empty
// buffer reads nothing and succeeds.
[[nodiscard]] bool receiveAll(int socket, std::span<std::byte> buffer);
[[nodiscard]] bool receiveAll(int socket, void* buffer, size_t length);

// Sends all of `buffer` (no flags beyond suppressing the broken-pipe signal), retrying
// interrupted calls. False when a send writes nothing or fails otherwise.
[[nodiscard]] bool sendAll(int socket, std::span<const std::byte> buffer);
[[nodiscard]] bool sendAll(int socket, const void* buffer, size_t length);

// The fixed text of a status; a static string, never null.
const char* statusText(LinkStatus status);

// One read-only mapping of a shared-memory frame object; unmapped when the last owner lets go.
struct ShmMapping {
  const void* data = nullptr;
  uint64_t size = 0;

  ShmMapping() = default;
  ShmMapping(const ShmMapping&) = delete;
  ShmMapping& operator=(const ShmMapping&) = delete;
  ~ShmMapping();

  // Opens the object `name` (1 to 31 bytes, beginning with "/") read-only, removes its name at
  // once whatever follows, checks that this process's effective user owns it and that it holds
  // at least `size` bytes, and maps exactly `size` bytes. Empty on every failure.
  [[nodiscard]] static std::shared_ptr<ShmMapping> open(std::string_view name,
                                                        uint64_t size) noexcept;
};

struct AuthoringSpec {
  AuthoringWire wire;
  std::string compName;     // 1 to 127 bytes, no zero byte
  std::string projectPath;  // 1 to 4096 bytes, begins with "/", no zero byte
  std::string sourcePath;   // likewise
  bool hasLevels = false;
  AuthoringLevels levels;
};

// The rules of the record, in the order they are tested (all bounds inclusive).
enum class AuthoringFault {
  None,
  OperationId,          // 32 bytes, each 0-9 or a-f
  CompName,             // 1 to 127 bytes, no zero byte
  ProjectPath,          // 1 to 4096 bytes, begins with "/", no zero byte
  SourcePath,           // likewise
  Levels,               // validLevels, when levels are sent
  Size,                 // width and height 1 to 8192
  PixelAspect,          // numerator at least 1, denominator 1 to 1,000,000, ratio 1/16 to 16
  FrameRate,            // numerator at least 1, denominator 1 to 1,000,000, rate 1 to 120
  StartFields,          // start value at least 0, start scale 1 to 1,000,000
  DurationFields,       // duration value at least 1, duration scale 1 to 1,000,000
  DurationRange,        // duration 1/120 s to 21,600 s
  StartRange,           // start at most 21,600 s
  ShorterThanOneFrame,  // duration x rate at least one frame, in 64-bit integers
};

// The first rule of the record that `spec` breaks, or None.
[[nodiscard]] AuthoringFault authoringFault(const AuthoringSpec& spec);
// The first of the time rules (StartFields to ShorterThanOneFrame) that `wire` breaks, or None.
[[nodiscard]] AuthoringFault authoringTimeFault(const AuthoringWire& wire);
// Every rule of the record holds: authoringFault(spec) is None.
[[nodiscard]] bool validAuthoring(const AuthoringSpec& spec);
// All four finite, inLow < inHigh, outLow < outHigh.
[[nodiscard]] bool validLevels(const AuthoringLevels& levels);
// The time rules hold: authoringTimeFault(wire) is None.
[[nodiscard]] bool validAuthoringTime(const AuthoringWire& wire);
// The request payload: the 72 wire bytes, the 32 level bytes when present, then compName,
// a zero byte, projectPath, a zero byte, sourcePath (no trailing zero).
[[nodiscard]] std::string encodeAuthoring(const AuthoringSpec& spec);

}  // namespace Tarvel

// Filled for the caller of TarvelFetchFrame; cleared when the call begins.
struct FrameFetchInfo {
  int32_t width = 0;     // set on success only
  int32_t height = 0;    // set on success only
  int32_t status = 0;    // the reply's status as soon as a header arrived
  double elapsedMs = 0;  // whole call, busy waiting included; set on success only
};

// Fetches one frame of `comp` (in `project`, or the open project when absent or empty) at the
// composition time timeValue/timeScale. Returns width x height RGBA float pixels (premultiplied,
// top row first, no padding) as a malloc block owned by the caller, or null with a reason:
// "no comp or bad time", "bad project path", "socket path too long",
// "After Effects did not answer in time" (busy for 120 s, send failed, no reply header),
// "connect failed: <strerror> <socket path>", "bad reply header", the status text,
// "After Effects sent no pixels", "frame too large", "out of memory", "payload failed".
// Waits up to 120 s for a busy After Effects and up to 120 s per receive.
[[nodiscard]] float* TarvelFetchFrame(const char* comp, const char* project, int64_t timeValue,
                                      int32_t timeScale, uint32_t rateNumerator,
                                      uint32_t rateDenominator, FrameFetchInfo* info, char* error,
                                      size_t errorLength) noexcept;

// Probes the session and revision counters of `comp`. Returns 0 and writes the present outputs,
// or leaves them untouched and returns -1 ("no comp", "bad project path", "socket path too
// long", "connect failed: <strerror>", "transport failed"), -3 ("After Effects is busy": busy,
// silent for 2 s, or closed early), or the server's status with its text. Never waits for a
// busy After Effects.
[[nodiscard]] LinkStatus TarvelFetchRevision(const char* comp, const char* project,
                                             uint64_t* session, uint64_t* revision, char* error,
                                             size_t errorLength) noexcept;

// The comp-list JSON text exactly as received (1 to 16 MiB), zero-terminated, in a malloc block
// owned by the caller; or null with "socket() failed", "socket path too long",
// "connect failed: <strerror>", "transport failed", the status text, "bad comp list size",
// "out of memory" or "comp list read failed".
[[nodiscard]] char* TarvelListCompsJSON(char* error, size_t errorLength) noexcept;

namespace Tarvel {
// TarvelListCompsJSON that also tells the document's length, written to `length` (when present)
// on success only: a server may send zero bytes inside the document, which the terminating
// zero does not tell apart from its end.
[[nodiscard]] char* listCompsJSON(size_t* length, char* error, size_t errorLength) noexcept;
}  // namespace Tarvel

// Asks After Effects to build comp `compName` in `projectPath` from the movie `sourcePath`.
// `operationId` points to 32 lower-case hex digits naming this creation; an identical repeat
// under the same ID is the same creation. Returns 0, -1 ("invalid send request",
// "socket() failed", "socket path too long", "connect failed: <strerror>", "transport failed"),
// or the server's status with its text. `reply`, when present, is set to null first and then to
// the server's reply text (1 to 1,048,575 bytes, any status; malloc block, caller frees).
[[nodiscard]] LinkStatus TarvelCreateCompFromFile(const char* compName, const char* projectPath,
                                                  const char* sourcePath, uint64_t session,
                                                  const char* operationId, int32_t width,
                                                  int32_t height, int32_t frameRateNum,
                                                  int32_t frameRateDen, int32_t durationValue,
                                                  int32_t durationScale, char** reply, char* error,
                                                  size_t errorLength) noexcept;
