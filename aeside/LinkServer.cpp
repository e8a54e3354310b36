#include "LinkServer.h"

#include "AuthoringDecode.h"
#include "CompCatalog.h"
#include "FrameCache.h"
#include "FrameSource.h"
#include "LinkFraming.h"
#include "MediaSource.h"
#include "ProjectFile.h"
#include "SharedFrames.h"
#include "ShmOwner.h"
#include "StaleFrames.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace aeside {
namespace {

constexpr uint32_t kMaxRequestPayload = 1u << 20;
constexpr int kRequestTimeoutSeconds = 30;
constexpr size_t kBigReplyBytes = 1u << 20;
constexpr int kBigReplySendBuffer = 16 << 20;

std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

uint64_t newSession() {
  std::random_device device;
  std::mt19937_64 mix((uint64_t{device()} << 32) ^ device() ^
                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Kept within 53 bits so that every JSON reader holds it exactly.
  uint64_t session = 0;
  while (session == 0) session = mix() & ((uint64_t{1} << 53) - 1);
  return session;
}

bool prepareAddress(const std::string& path, sockaddr_un& address, std::string* error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kLinkMaxSocketPath) {
    if (error != nullptr) *error = "socket path must be 1 to 103 bytes: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct SocketIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens on `path`, replacing a stale socket file; refuses a live one or a file
// that is not a socket.
int bindListener(const std::string& path, SocketIdentity& identity, std::string* error) {
  sockaddr_un address;
  if (!prepareAddress(path, address, error)) return -1;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      if (error != nullptr) *error = path + " exists and is not a socket";
      return -1;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address),
                                              sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      if (error != nullptr) *error = "another server is listening on " + path;
      return -1;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error != nullptr) *error = systemText("socket");
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    if (error != nullptr) *error = systemText("bind " + path);
    ::close(fd);
    return -1;
  }
  if (::stat(path.c_str(), &status) == 0) identity = {status.st_dev, status.st_ino};
  return fd;
}

// A reply on its way: the header, and a payload that is owned text, shared text or a cached
// frame.
struct Reply {
  LinkReplyHeader header;
  std::string text;
  std::shared_ptr<const std::string> sharedText;
  std::shared_ptr<const FrameBuffer> frame;

  explicit Reply(LinkStatus status = 0) : header(framing::replyHeader(status)) {}
  const void* data() const {
    return frame ? frame->data() : sharedText ? sharedText->data() : text.data();
  }
  size_t size() const {
    return frame ? frame->bytes() : sharedText ? sharedText->size() : text.size();
  }
  void fail(LinkStatus status, std::string why = {}) {
    header = framing::replyHeader(status);
    frame.reset();
    sharedText.reset();
    text = std::move(why);
  }
  void replacePayload(std::string payload) {
    frame.reset();
    sharedText.reset();
    text = std::move(payload);
  }
};

}  // namespace

struct LinkServer::Impl {
  ServerOptions options;
  std::string projectPath;  // absolute; empty when no project is open
  uint64_t session = newSession();
  std::atomic<ShmPolicy> policy{ShmPolicy::Auto};

  const ShmOwner owner = ShmOwner::self();
  const uint64_t serial = serverSerial();
  SharedNames names{sharedNamePrefix(owner, serial), cacheNamePrefix(owner, serial)};
  FrameCache cache;
  FrameSource source;
  CompCatalog catalog;

  mutable std::mutex faultsMutex;  // guards faults
  std::vector<Faults> faults;

  mutable std::mutex recordMutex;  // guards last
  std::optional<ReceivedRequest> last;
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> renders{0};

  std::mutex paddedMutex;  // guards padded, paddedSource
  std::shared_ptr<const std::string> padded;
  std::string paddedSource;

  std::mutex createMutex;  // one create-comp at a time; guards operations
  std::map<std::string, std::string> operations;  // operation ID -> the record it came with

  // Listening socket: owned by the accept thread; setBusy asks it through `control`.
  int listenFd = -1;
  int wakeFd = -1;
  SocketIdentity identity;
  std::mutex controlMutex;  // guards the fields below
  std::condition_variable controlDone;
  bool busy = false;
  bool wantBusy = false;
  uint64_t controlAsked = 0;
  uint64_t controlDoneSeq = 0;
  bool controlOk = true;
  std::string controlError;

  std::mutex queueMutex;  // guards queue
  std::condition_variable queueReady;
  std::deque<int> queue;

  std::mutex activeMutex;  // guards active (connections being served)
  std::set<int> active;

  std::mutex stopMutex;  // guards stopping
  std::condition_variable stopSignal;
  bool stopping = false;

  std::thread acceptor;
  std::vector<std::thread> workers;
  std::thread watcher;

  static uint64_t serverSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
  }

  explicit Impl(ServerOptions given)
      : options(std::move(given)),
        projectPath(options.projectPath.empty()
                        ? std::string()
                        : std::filesystem::absolute(options.projectPath).lexically_normal().string()),
        cache(options.cacheBytes,
              [this](size_t bytes, std::string* error) {
                return FrameBuffer::create(bytes, names.anchorName(), error);
              }),
        catalog(projectPath, [this](const std::string& comp, uint64_t revision) {
          cache.dropOlder(comp, revision);
          log("revision of \"" + comp + "\" is now " + std::to_string(revision));
        }) {
    policy = options.shm;
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  bool isStopping() {
    std::lock_guard lock(stopMutex);
    return stopping;
  }

  // --- threads -------------------------------------------------------------------------------

  void wake() {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  void applyControl() {
    std::lock_guard lock(controlMutex);
    if (controlDoneSeq == controlAsked) return;
    controlOk = true;
    controlError.clear();
    if (wantBusy && listenFd >= 0) {
      // Shut down first: a copy of the descriptor in a forked child must not keep taking
      // connections. The socket file stays: connects are refused.
      ::shutdown(listenFd, SHUT_RDWR);
      ::close(listenFd);
      listenFd = -1;
      busy = true;
    } else if (!wantBusy && listenFd < 0) {
      std::string error;
      struct stat status {};
      if (::lstat(options.socketPath.c_str(), &status) == 0 && status.st_dev == identity.device &&
          status.st_ino == identity.inode) {
        ::unlink(options.socketPath.c_str());
      }
      listenFd = bindListener(options.socketPath, identity, &error);
      if (listenFd < 0) {
        controlOk = false;
        controlError = error;
      } else {
        busy = false;
      }
    }
    controlDoneSeq = controlAsked;
    controlDone.notify_all();
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      const nfds_t count = listenFd >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        log(systemText("poll"));
        return;
      }
      if (fds[0].revents != 0) {
        uint64_t value = 0;
        (void)!::read(wakeFd, &value, sizeof value);
        if (isStopping()) return;
        applyControl();
        continue;
      }
      if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        for (;;) {
          const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          std::lock_guard lock(queueMutex);
          queue.push_back(client);
          queueReady.notify_one();
        }
      }
    }
  }

  void workLoop() {
    for (;;) {
      int client = -1;
      {
        std::unique_lock lock(queueMutex);
        queueReady.wait(lock, [&] { return !queue.empty() || stopFlagRelaxed(); });
        if (queue.empty()) return;
        client = queue.front();
        queue.pop_front();
      }
      {
        // Checked under the lock that stop() takes to end the connections being served.
        std::lock_guard lock(activeMutex);
        if (stopFlag) {
          ::close(client);
          continue;
        }
        active.insert(client);
      }
      serve(client);
      {
        std::lock_guard lock(activeMutex);
        active.erase(client);
      }
      ::close(client);
    }
  }

  std::atomic<bool> stopFlag{false};
  bool stopFlagRelaxed() const { return stopFlag.load(); }

  void watchLoop() {
    for (;;) {
      {
        std::unique_lock lock(stopMutex);
        if (stopSignal.wait_for(lock, options.watchInterval, [&] { return stopping; })) return;
      }
      if (!catalog.filesChanged()) continue;
      std::string error;
      if (catalog.reload(&error)) {
        log("project reloaded: " + projectPath);
      } else {
        log("project not reloaded, keeping the comps as they were: " + error);
      }
    }
  }

  // --- requests ------------------------------------------------------------------------------

  std::optional<Faults> takeFaults(uint32_t op) {
    std::lock_guard lock(faultsMutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op && static_cast<uint32_t>(*it->op) != op) continue;
      if (it->requests == 0) continue;
      Faults chosen = *it;
      if (it->requests > 0 && --it->requests == 0) faults.erase(it);
      return chosen;
    }
    return std::nullopt;
  }

  void serve(int client) {
    timeval timeout{kRequestTimeoutSeconds, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ReceivedRequest request;
    const framing::RequestRead read = framing::readRequest(client, request, kMaxRequestPayload);
    if (read == framing::RequestRead::Closed) return;
    ++requests;
    const std::optional<Faults> fault = takeFaults(request.header.op);
    {
      std::lock_guard lock(recordMutex);
      last = request;
    }
    if (read == framing::RequestRead::CutShort) return;
    if (fault && fault->closeAfterRequest) return;
    if (fault && fault->replyDelay.count() > 0) {
      std::unique_lock lock(stopMutex);
      if (stopSignal.wait_for(lock, fault->replyDelay, [&] { return stopping; })) return;
    }

    Reply reply;
    if (read != framing::RequestRead::Complete) {
      reply.fail(kLinkStatusBadRequest);
    } else if (fault && fault->status) {
      reply.fail(*fault->status);
    } else {
      dispatch(request, fault ? &*fault : nullptr, reply);
    }
    send(client, reply, fault ? &*fault : nullptr);
  }

  void send(int client, Reply& reply, const Faults* fault) {
    if (fault != nullptr && fault->replyPayload) reply.replacePayload(*fault->replyPayload);
    LinkReplyHeader& header = reply.header;
    header.payloadLength = reply.size();
    if (fault != nullptr) {
      if (fault->wrongMagic) std::memcpy(header.magic, "XXXX", 4);
      if (fault->wrongVersion) header.version = kLinkVersion + 1;
      if (fault->width) header.width = *fault->width;
      if (fault->height) header.height = *fault->height;
      if (fault->session) header.session = *fault->session;
      if (fault->revision) header.revision = *fault->revision;
      if (fault->payloadLengthDelta) {
        header.payloadLength = static_cast<uint64_t>(static_cast<int64_t>(header.payloadLength) +
                                                     *fault->payloadLengthDelta);
      }
      if (fault->payloadLength) header.payloadLength = *fault->payloadLength;
    }
    size_t bytes = reply.size();
    if (fault != nullptr && fault->closeMidPayload) bytes /= 2;
    if (bytes >= kBigReplyBytes) {
      // Fewer, larger hand-overs to the kernel for big inline frames.
      int size = kBigReplySendBuffer;
      if (::setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
    }
    (void)framing::sendAll(client, &header, sizeof header, reply.data(), bytes);
  }

  void dispatch(const ReceivedRequest& request, const Faults* fault, Reply& reply) {
    switch (static_cast<LinkOp>(request.header.op)) {
      case LinkOp::ListComps:
        if (fault != nullptr && fault->compListBytes) {
          reply.sharedText = paddedCompList(*fault->compListBytes);
        } else {
          reply.text = compListJson();
        }
        return;
      case LinkOp::Revision:
      case LinkOp::RevisionInProject:
      case LinkOp::Frame:
      case LinkOp::FrameInProject:
        compRequest(request, fault, reply);
        return;
      case LinkOp::CreateCompFromFile:
        createComp(request, reply);
        return;
    }
    reply.fail(kLinkStatusBadRequest, "unknown operation " + std::to_string(request.header.op));
  }

  std::string compListJson() const {
    nlohmann::json comps = nlohmann::json::array();
    for (const CompInfo& comp : catalog.list()) {
      nlohmann::json entry = {
          {"name", comp.name},
          {"width", comp.width},
          {"height", comp.height},
          {"frameRate", static_cast<double>(comp.frameRateNum) / comp.frameRateDen},
          {"frameRateNum", comp.frameRateNum},
          {"frameRateDen", comp.frameRateDen},
          {"frames", comp.frameCount},
          {"duration", static_cast<double>(comp.frameCount) * comp.frameRateDen /
                           comp.frameRateNum},
          {"revision", comp.revision},
          {"content", comp.content == CompContent::Pattern ? "pattern"
                      : comp.content == CompContent::Movie ? "movie"
                                                           : "image"},
      };
      if (!comp.mediaPath.empty()) entry["source"] = comp.mediaPath;
      if (comp.created) entry["created"] = true;
      comps.push_back(std::move(entry));
    }
    const nlohmann::json document = {{"comps", std::move(comps)},
                                     {"project", projectPath},
                                     {"session", session}};
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The comp list padded with spaces to `bytes` (cut when longer), kept while the list is the
  // same, so that a test asking for 16 MiB again and again measures the link, not this.
  std::shared_ptr<const std::string> paddedCompList(uint64_t bytes) {
    std::string document = compListJson();
    std::lock_guard lock(paddedMutex);
    if (!padded || paddedSource != document || padded->size() != bytes) {
      auto text = std::make_shared<std::string>(document);
      text->resize(bytes, ' ');
      padded = std::move(text);
      paddedSource = std::move(document);
    }
    return padded;
  }

  // Finds the comp of a revision or frame request; false with the reply's status set.
  bool findComp(const ReceivedRequest& request, Reply& reply, CompInfo& comp) {
    const auto op = static_cast<LinkOp>(request.header.op);
    const bool withProject = op == LinkOp::RevisionInProject || op == LinkOp::FrameInProject;
    const std::string_view payload = request.payload;
    std::string_view name = payload;
    std::string_view project;
    const size_t zero = payload.find('\0');
    if (withProject) {
      if (zero == std::string_view::npos) {
        reply.fail(kLinkStatusBadRequest, "comp address without a project path");
        return false;
      }
      name = payload.substr(0, zero);
      project = payload.substr(zero + 1);
    } else if (zero != std::string_view::npos) {
      reply.fail(kLinkStatusBadRequest, "comp name holds a zero byte");
      return false;
    }
    if (name.empty()) {
      reply.fail(kLinkStatusBadRequest, "no comp name");
      return false;
    }
    if (projectPath.empty()) {
      reply.fail(kLinkStatusNoProject);
      return false;
    }
    if (withProject && project != projectPath) {
      reply.fail(kLinkStatusOpenSourceProject);
      return false;
    }
    switch (catalog.find(name, &comp)) {
      case CompCatalog::Find::Found:
        return true;
      case CompCatalog::Find::NotFound:
        reply.fail(kLinkStatusCompNotFound);
        return false;
      case CompCatalog::Find::Ambiguous:
        reply.fail(kLinkStatusAmbiguousComp);
        return false;
    }
    return false;
  }

  void compRequest(const ReceivedRequest& request, const Faults* fault, Reply& reply) {
    CompInfo comp;
    if (!findComp(request, reply, comp)) return;
    reply.header.session = session;
    reply.header.revision = comp.revision;
    const auto op = static_cast<LinkOp>(request.header.op);
    if (op == LinkOp::Revision || op == LinkOp::RevisionInProject) return;

    const LinkRequestHeader& header = request.header;
    if (header.timeScale < 1) {
      reply.fail(kLinkStatusBadRequest, "time scale below 1");
      return;
    }
    // The comp's own frame rate decides which frame a time shows; a hair of tolerance keeps
    // times that were rounded down on their way here on the frame they mean.
    const long double frames = static_cast<long double>(header.timeValue) * comp.frameRateNum /
                               (static_cast<long double>(header.timeScale) * comp.frameRateDen);
    const long double index = std::floor(frames + 1e-4L);
    if (!(index >= 0) || index >= static_cast<long double>(comp.frameCount)) {
      reply.fail(kLinkStatusTimeOutsideComp);
      return;
    }
    const auto frameIndex = static_cast<int64_t>(index);
    const uint64_t pixels = static_cast<uint64_t>(comp.width) * static_cast<uint64_t>(comp.height);
    if (pixels > kLinkMaxFramePixels) {
      reply.fail(kLinkStatusFrameTooLarge);
      return;
    }
    const size_t bytes = pixels * kLinkBytesPerPixel;
    // Every frame of a still image is the same picture.
    const FrameKey key{comp.name, comp.content == CompContent::Image ? 0 : frameIndex,
                       comp.revision};
    std::string error;
    auto frame = cache.get(
        key, bytes,
        [&](float* out, std::string* why) {
          ++renders;
          return source.render(comp, frameIndex, out, why);
        },
        nullptr, &error);
    if (!frame) {
      log("frame " + std::to_string(frameIndex) + " of \"" + comp.name + "\" failed: " + error);
      reply.fail(kLinkStatusInternalError);
      return;
    }
    reply.header.width = static_cast<uint32_t>(comp.width);
    reply.header.height = static_cast<uint32_t>(comp.height);

    const bool oddShm = fault != nullptr &&
                        (fault->shmNameLength > 0 || fault->shmTooSmall || fault->shmForeignOwner);
    const ShmPolicy how = policy.load();
    const bool viaShm = oddShm || how == ShmPolicy::Always ||
                        (how == ShmPolicy::Auto && bytes >= options.autoShmMinBytes);
    if (!viaShm) {
      reply.frame = std::move(frame);
      return;
    }
    const auto oddity = fault == nullptr          ? SharedNames::Oddity::None
                        : fault->shmForeignOwner ? SharedNames::Oddity::ForeignOwner
                        : fault->shmTooSmall     ? SharedNames::Oddity::TooSmall
                                                 : SharedNames::Oddity::None;
    auto name = names.share(*frame, oddity, fault != nullptr ? fault->shmNameLength : 0, &error);
    if (!name) {
      log("frame of \"" + comp.name + "\" not shared: " + error);
      reply.fail(kLinkStatusInternalError);
      return;
    }
    reply.text = std::move(*name);
    reply.header.flags |= kLinkReplyFlagSharedMemory;
  }

  void createComp(const ReceivedRequest& request, Reply& reply) {
    std::lock_guard lock(createMutex);
    const std::optional<Tarvel::AuthoringSpec> spec = decodeAuthoring(request.payload);
    if (!spec) {
      reply.fail(kLinkStatusBadRequest, "the authoring record does not decode or breaks a rule");
      return;
    }
    if (projectPath.empty()) {
      reply.fail(kLinkStatusNoProject);
      return;
    }
    if (options.requireSession && request.header.session != session) {
      reply.fail(kLinkStatusBadRequest, "session " + std::to_string(request.header.session) +
                                  " is not the current session " + std::to_string(session) +
                                  "; list the comps again");
      return;
    }
    if (spec->projectPath != projectPath) {
      reply.fail(kLinkStatusOpenSourceProject,
                 "project " + spec->projectPath + " is not open; the open project is " + projectPath);
      return;
    }
    const Tarvel::AuthoringWire& wire = spec->wire;
    const std::string operation(wire.operationId, sizeof wire.operationId);
    if (auto seen = operations.find(operation); seen != operations.end()) {
      if (seen->second == request.payload) {
        reply.text = "comp \"" + spec->compName + "\" was created by this operation already";
      } else {
        reply.fail(kLinkStatusOperationIdReused);
      }
      return;
    }

    std::string reason;
    if (!checkSource(*spec, reason)) {
      log("create comp \"" + spec->compName + "\" refused: " + reason);
      reply.fail(kLinkStatusBadSource, reason);
      return;
    }
    CompInfo comp;
    comp.name = spec->compName;
    comp.width = wire.width;
    comp.height = wire.height;
    comp.frameRateNum = static_cast<uint32_t>(wire.frameRateNum);
    comp.frameRateDen = static_cast<uint32_t>(wire.frameRateDen);
    comp.frameCount =
        framesIn(static_cast<double>(wire.durationValue) / wire.durationScale, comp.frameRateNum,
                 comp.frameRateDen);
    comp.content = CompContent::Movie;
    comp.mediaPath = spec->sourcePath;
    catalog.addCreated(comp);
    operations.emplace(operation, request.payload);
    reply.text = "created comp \"" + comp.name + "\" (" + std::to_string(comp.width) + "x" +
                 std::to_string(comp.height) + ", " + std::to_string(comp.frameRateNum) + "/" +
                 std::to_string(comp.frameRateDen) + " fps, " + std::to_string(comp.frameCount) +
                 " frames) from " + comp.mediaPath;
    log(reply.text);
  }

  // The movie must be a file whose video matches the request's size and rate and lasts at
  // least as long as the comp.
  static bool checkSource(const Tarvel::AuthoringSpec& spec, std::string& reason) {
    struct stat status {};
    if (::stat(spec.sourcePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      reason = "source " + spec.sourcePath + " is not a file";
      return false;
    }
    auto media = MediaSource::open(spec.sourcePath, &reason);
    if (!media) return false;
    const MediaProbe& probe = media->probe();
    const Tarvel::AuthoringWire& wire = spec.wire;
    const std::string got = std::to_string(probe.width) + "x" + std::to_string(probe.height) +
                            " at " + std::to_string(probe.rateNum) + "/" +
                            std::to_string(probe.rateDen) + " fps, " +
                            std::to_string(probe.frames) + " frames";
    const std::string asked = std::to_string(wire.width) + "x" + std::to_string(wire.height) +
                              " at " + std::to_string(wire.frameRateNum) + "/" +
                              std::to_string(wire.frameRateDen) + " fps, " +
                              std::to_string(wire.durationValue) + "/" +
                              std::to_string(wire.durationScale) + " s";
    const double seconds = static_cast<double>(wire.durationValue) / wire.durationScale;
    const int64_t frames =
        framesIn(seconds, static_cast<uint32_t>(wire.frameRateNum), static_cast<uint32_t>(wire.frameRateDen));
    const bool sameRate = probe.rateNum > 0 &&
                          int64_t{probe.rateNum} * wire.frameRateDen ==
                              int64_t{wire.frameRateNum} * probe.rateDen;
    if (probe.stillImage || probe.width != wire.width || probe.height != wire.height || !sameRate ||
        probe.frames < frames) {
      reason = "source " + spec.sourcePath + " is " + got + "; the comp asks for " + asked;
      return false;
    }
    return true;
  }
};

// --- LinkServer ----------------------------------------------------------------------------

LinkServer::LinkServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkServer::~LinkServer() { stop(); }

std::unique_ptr<LinkServer> LinkServer::start(ServerOptions options, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<LinkServer> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  if (options.socketPath.empty() || options.socketPath.size() > kLinkMaxSocketPath) {
    return fail("socket path must be 1 to 103 bytes long: \"" + options.socketPath + "\"");
  }
  if (options.workers < 1) options.workers = 1;
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl& s = *impl;
  // The frames of stand-ins that were killed would otherwise stay in RAM until the next boot.
  const ReclaimedFrames reclaimed = reclaimStaleFrames();
  if (reclaimed.objects > 0) s.log(describe(reclaimed));
  std::string reason;
  if (!s.catalog.reload(&reason)) return fail(reason);

  const std::filesystem::path parent = std::filesystem::path(s.options.socketPath).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  s.listenFd = bindListener(s.options.socketPath, s.identity, &reason);
  if (s.listenFd < 0) return fail(reason);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (s.wakeFd < 0) {
    ::close(s.listenFd);
    ::unlink(s.options.socketPath.c_str());
    return fail(systemText("eventfd"));
  }
  if (s.options.busy) {
    ::shutdown(s.listenFd, SHUT_RDWR);
    ::close(s.listenFd);
    s.listenFd = -1;
    s.busy = true;
    s.wantBusy = true;
  }
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
  for (int i = 0; i < s.options.workers; ++i) s.workers.emplace_back([&s] { s.workLoop(); });
  if (!s.projectPath.empty() && s.options.watchInterval.count() > 0) {
    s.watcher = std::thread([&s] { s.watchLoop(); });
  }
  return std::unique_ptr<LinkServer>(new LinkServer(std::move(impl)));
}

void LinkServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stopFlag = true;
  s.stopSignal.notify_all();
  {
    std::lock_guard lock(s.controlMutex);
    s.controlDone.notify_all();
  }
  s.wake();
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listenFd >= 0) ::close(s.listenFd);
  s.listenFd = -1;
  {
    std::lock_guard lock(s.queueMutex);
    for (int client : s.queue) ::close(client);
    s.queue.clear();
    s.queueReady.notify_all();
  }
  {
    // Connections being served end at once: their next send or receive fails.
    std::lock_guard lock(s.activeMutex);
    for (int client : s.active) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& worker : s.workers) worker.join();
  s.workers.clear();
  if (s.watcher.joinable()) s.watcher.join();
  struct stat status {};
  if (::lstat(s.options.socketPath.c_str(), &status) == 0 && status.st_dev == s.identity.device &&
      status.st_ino == s.identity.inode) {
    ::unlink(s.options.socketPath.c_str());
  }
  s.cache.clear();
  s.names.removeAll();
  s.source.closeAll();
  if (s.wakeFd >= 0) ::close(s.wakeFd);
  s.wakeFd = -1;
  s.log("stopped");
}

bool LinkServer::setBusy(bool busy, std::string* error) {
  Impl& s = *impl_;
  if (s.isStopping()) {
    if (error != nullptr) *error = "server stopped";
    return false;
  }
  std::unique_lock lock(s.controlMutex);
  s.wantBusy = busy;
  const uint64_t asked = ++s.controlAsked;
  s.wake();
  s.controlDone.wait(lock, [&] { return s.controlDoneSeq >= asked || s.stopFlag.load(); });
  if (s.controlDoneSeq < asked) {
    if (error != nullptr) *error = "server stopped";
    return false;
  }
  if (!s.controlOk && error != nullptr) *error = s.controlError;
  if (s.controlOk) s.log(busy ? "busy: refusing connections" : "no longer busy");
  return s.controlOk;
}

bool LinkServer::busy() const {
  std::lock_guard lock(impl_->controlMutex);
  return impl_->busy;
}

void LinkServer::setShmPolicy(ShmPolicy policy) { impl_->policy = policy; }

void LinkServer::setFaults(const Faults& faults) {
  std::lock_guard lock(impl_->faultsMutex);
  impl_->faults.assign(1, faults);
}

void LinkServer::addFaults(const Faults& faults) {
  std::lock_guard lock(impl_->faultsMutex);
  impl_->faults.push_back(faults);
}

void LinkServer::clearFaults() {
  std::lock_guard lock(impl_->faultsMutex);
  impl_->faults.clear();
}

bool LinkServer::canForgeForeignOwner() { return ::geteuid() == 0; }

bool LinkServer::bumpRevision(std::string_view comp) { return impl_->catalog.bump(comp); }

void LinkServer::bumpRevision() { impl_->catalog.bumpAll(); }

bool LinkServer::reloadProject(std::string* error) { return impl_->catalog.reload(error); }

std::string LinkServer::lastProjectError() const { return impl_->catalog.lastError(); }

uint64_t LinkServer::session() const { return impl_->session; }

std::optional<uint64_t> LinkServer::revision(std::string_view comp) const {
  return impl_->catalog.revision(comp);
}

std::vector<CompInfo> LinkServer::comps() const { return impl_->catalog.list(); }

std::string LinkServer::socketPath() const { return impl_->options.socketPath; }

std::string LinkServer::projectPath() const { return impl_->projectPath; }

std::optional<ReceivedRequest> LinkServer::lastRequest() const {
  std::lock_guard lock(impl_->recordMutex);
  return impl_->last;
}

uint64_t LinkServer::requestCount() const { return impl_->requests; }

uint64_t LinkServer::renderCount() const { return impl_->renders; }

std::string LinkServer::shmNamePrefix() const { return impl_->names.prefix(); }

}  // namespace aeside
