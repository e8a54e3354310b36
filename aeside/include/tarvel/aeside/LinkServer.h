// The After Effects stand-in: a link server that serves the comps of a small project file over
// the link socket, as the After Effects side does for the effect.
//
// What it serves:
//  - The comps of a project file (JSON, see ProjectFile.h): name, size, frame rate, duration and
//    content (a built-in moving test pattern that shows comp time and revision, or a movie or
//    image decoded with FFmpeg), plus the comps built through create-comp (in memory only).
//  - A session number that is new at every start, and one revision per comp that rises when
//    the comp's entry in the project file changes, when its media file changes, and on
//    bumpRevision().
//  - Frames inline or through POSIX shared memory (ShmPolicy). Rendered frames are cached per
//    (comp, frame index, revision) and never rendered twice; each cached frame lives in a file
//    on /dev/shm, and a shared-memory reply hands out a new hard link to it, which the client
//    opens and removes.
//  - Busy mode: the listening socket is closed but its file kept, so connects are refused.
//  - Fault injection (Faults) and a record of the last request, for the client's tests.
//
// Threads: one accept thread hands connections to a fixed pool of workers (one request per
// connection); one watch thread polls the project file. Every public method is thread-safe and
// may be called from any thread, also while requests are served. The library prints nothing
// unless a log function is given.
#pragma once

#include <tarvel/wire/LinkWire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aeside {

// How frame replies carry their pixels.
enum class ShmPolicy {
  Auto,    // shared memory for frames of at least ServerOptions::autoShmMinBytes, else inline
  Always,  // always through shared memory
  Never,   // always inline
};

struct ServerOptions {
  std::string socketPath;   // at most 103 bytes; parent folders are created
  std::string projectPath;  // the project file; empty: no project open (kLinkStatusNoProject)
  ShmPolicy shm = ShmPolicy::Auto;
  uint64_t autoShmMinBytes = 1u << 20;
  int workers = 4;                               // request workers (at least 1)
  bool busy = false;                             // start in busy mode
  std::chrono::milliseconds watchInterval{100};  // project file poll; 0: no watch
  uint64_t cacheBytes = uint64_t{2} << 30;       // frame cache budget (least recently used go)
  bool requireSession = true;  // create-comp: a stale session gets kLinkStatusBadRequest
  // Receives the server's log lines (no trailing newline); called on any server thread.
  std::function<void(std::string_view line)> log;
};

// Faults that the server puts into its replies, for tests of the client. A fault set applies
// to requests whose op matches `op` (any op when empty), for the next `requests` of them
// (-1: until cleared). Requests that do not match leave the count alone.
struct Faults {
  std::optional<LinkOp> op;
  int requests = -1;

  std::chrono::milliseconds replyDelay{0};  // wait this long before answering (or closing)
  bool closeAfterRequest = false;           // read the whole request, close without answering
  bool closeAfterAnswering = false;         // carry the request out, close without replying
  bool closeMidPayload = false;             // send the header and half the payload, then close
  bool wrongMagic = false;                  // reply magic "XXXX"
  bool wrongVersion = false;                // reply version 3
  // Answer this status without doing the operation (together with replyPayload, if set).
  std::optional<LinkStatus> status;
  // Sent as the reply payload in place of the real one (a create-comp reply text, a comp-list
  // document of the test's own ...); payloadLength follows it unless overridden below.
  std::optional<std::string> replyPayload;
  // The announced payloadLength lies: exactly this value, or the real one plus this delta.
  // The real bytes are sent either way.
  std::optional<uint64_t> payloadLength;
  std::optional<int64_t> payloadLengthDelta;
  // Frame replies: announce these dimensions (the payload stays the real frame's).
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  // Revision replies: announce these numbers.
  std::optional<uint64_t> session;
  std::optional<uint64_t> revision;
  // Shared-memory frame replies (these force shared memory for the matching requests):
  size_t shmNameLength = 0;      // > 0: the name handed out is this many bytes long (e.g. 40)
  bool shmTooSmall = false;      // the object is one byte smaller than the frame
  bool shmForeignOwner = false;  // the object belongs to another user (needs root; see below)
  // Comp-list replies: the real document padded with spaces to exactly this many bytes.
  std::optional<uint64_t> compListBytes;
};

// One request as it arrived: the header bytes and the payload bytes as far as they were read
// (none when the header was refused: wrong magic or version, or a payload over 1 MiB).
struct ReceivedRequest {
  LinkRequestHeader header;
  std::string payload;
};

enum class CompContent { Pattern, Movie, Image };

struct CompInfo {
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t frameRateNum = 0;
  uint32_t frameRateDen = 1;
  int64_t frameCount = 0;  // frames of the comp, at least 1
  CompContent content = CompContent::Pattern;
  std::string mediaPath;  // Movie and Image: absolute path of the file
  uint64_t revision = 0;
  bool created = false;  // built through create-comp
};

class LinkServer {
 public:
  using Options = ServerOptions;

  // Loads the project, binds the socket (replacing a stale socket file, refusing one a live
  // server answers on) and starts serving. Null with a one-line reason in `error` on failure.
  [[nodiscard]] static std::unique_ptr<LinkServer> start(ServerOptions options, std::string* error);

  ~LinkServer();  // stop()
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Stops serving and waits for the workers: the socket file, the master frame objects and
  // every shared-memory name handed out and not yet removed by a client are gone afterwards.
  // Idempotent.
  void stop();

  // Busy: close the listening socket and keep its file (connects are refused); leaving busy
  // binds again. False with a reason when the socket cannot be bound again.
  [[nodiscard]] bool setBusy(bool busy, std::string* error = nullptr);
  bool busy() const;

  void setShmPolicy(ShmPolicy policy);

  // Fault sets: setFaults replaces all with one, addFaults appends one, clearFaults drops all.
  // The first active set that matches a request applies to it.
  void setFaults(const Faults& faults);
  void addFaults(const Faults& faults);
  void clearFaults();
  // Whether an object owned by another user can be produced (the server runs as root).
  static bool canForgeForeignOwner();

  // Raises the revision of every comp named `comp` (false when there is none), or of all comps.
  [[nodiscard]] bool bumpRevision(std::string_view comp);
  void bumpRevision();

  // Reads the project file again now (the watch does this on its own when the file changes).
  // On a parse error the comps stay as they were and the reason is returned and kept.
  [[nodiscard]] bool reloadProject(std::string* error = nullptr);
  std::string lastProjectError() const;  // empty after a good load

  uint64_t session() const;
  // The revision of the first comp of that name.
  std::optional<uint64_t> revision(std::string_view comp) const;
  std::vector<CompInfo> comps() const;
  std::string socketPath() const;
  std::string projectPath() const;  // absolute, as the comp list reports it; empty when none

  std::optional<ReceivedRequest> lastRequest() const;
  // Every create-comp request received, in order, repeats included.
  std::vector<ReceivedRequest> createRequests() const;
  uint64_t requestCount() const;           // requests whose header arrived
  uint64_t requestCount(LinkOp op) const;  // the same, of one operation
  // Revision requests (either op) that asked about this comp address (the request payload: the
  // comp name, or the comp name, a zero byte and the project path), and all of them by address.
  uint64_t probeCount(std::string_view address) const;
  std::map<std::string, uint64_t, std::less<>> probeCounts() const;
  uint64_t renderCount() const;  // frames rendered or decoded (cache misses)
  // Prefix of every shared-memory name this server hands out (e.g. "/tarvel.p1b-3k0gx.1."), so
  // tests can look for leftovers in /dev/shm. The cached frames' own private names, which live
  // as long as the frame is cached, begin with "/tarvel-cache." and the same owner and server
  // numbers (ShmOwner.h); stop() removes them, and a server that starts removes those of
  // servers whose process no longer runs.
  std::string shmNamePrefix() const;

  struct Impl;

 private:
  explicit LinkServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace aeside
