/*
 * Answers link requests over a socket file, and lets its owner inject faults and read back what
 * arrived. start() reclaims stale shared-memory frames, loads the project and only then opens the
 * listener, whose workers call Impl::serve() once per connection. serve() reads and records the
 * request, takes its fault set, has answerRequest() fill a Reply and passes that to send(). A
 * watcher thread may reload the project meanwhile, so counters are atomic and the records sit
 * behind small mutexes. stop() ends delayed replies, waits for workers and watcher, and clears the
 * shared state last.
 */
#include <tarvel/aeside/LinkServer.h>

#include <tarvel/aeside/LinkFraming.h>
#include <tarvel/aeside/StaleFrames.h>
#include "FaultInjection.h"
#include "LinkListener.h"
#include "RequestHandlers.h"
#include "ServerReply.h"
#include "ServerState.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace aeside {
namespace {

// Limits each blocking receive, not the request as a whole; without it a silent client would hold
// one of the fixed number of workers for good.
constexpr int kRequestTimeoutSeconds = 30;
// Payloads of 1,048,576 bytes (1 MiB) and up get the larger send buffer; smaller ones keep the
// socket's default.
constexpr size_t kBigReplyBytes = 1u << 20;
constexpr int kBigReplySendBuffer = 16 << 20;

}  // namespace

// The server: its state, the listener that feeds its workers, the fault sets, the record of the
// last request and the project watch. One connection's way through it is serve().
struct LinkServer::Impl {
  explicit Impl(ServerOptions given) : state(std::move(given)) {}

  ServerState state;
  FaultBook faults;

  // Taken for `creates` as well: serve() appends to it and createRequests() copies it under this
  // lock.
  mutable std::mutex recordMutex;  // guards last
  std::optional<ReceivedRequest> last;
  std::vector<ReceivedRequest> creates;  // every create-comp request, attempts included
  std::atomic<uint64_t> requests{0};
  // By op code (index), for the codes the wire defines; others count in `requests` only.
  std::array<std::atomic<uint64_t>, 7> requestsByOp{};
  mutable std::mutex probesMutex;                       // guards probes
  std::map<std::string, uint64_t, std::less<>> probes;  // revision requests by comp address

  // The watcher's pause and a delayed reply both test `stopping` under this mutex before they
  // sleep, so a stop() in between cannot be missed.
  std::mutex stopMutex;  // guards stopping
  std::condition_variable stopSignal;
  bool stopping = false;

  // Set by start() before a LinkServer exists, which is why stop(), setBusy() and busy() use it
  // without a null check.
  std::unique_ptr<LinkListener> listener;
  std::thread watcher;

  bool isStopping() {
    std::lock_guard lock(stopMutex);
    return stopping;
  }

  // A reload that fails is logged and the loop goes on, so a later change to the files gets
  // another try.
  void watchLoop() {
    for (;;) {
      {
        std::unique_lock lock(stopMutex);
        // True means stop() was called, false that the interval has passed. The lock ends with
        // this block, so a slow reload does not keep others waiting for stopMutex.
        if (stopSignal.wait_for(lock, state.options.watchInterval, [&] { return stopping; })) {
          return;
        }
      }
      if (!state.catalog.filesChanged()) continue;
      std::string error;
      if (state.catalog.reload(&error)) {
        state.log("project reloaded: " + state.projectPath);
      } else {
        state.log("project not reloaded, keeping the comps as they were: " + error);
      }
    }
  }

  // One connection: its request, the fault set it gets, the answer and the reply.
  void serve(int client) {
    timeval timeout{kRequestTimeoutSeconds, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ReceivedRequest request;
    const framing::RequestRead read =
        framing::readRequest(client, request, framing::kMaxRequestPayload);
    // A connection closed without a request leaves no trace: no count, no record, no fault set
    // taken.
    if (read == framing::RequestRead::Closed) return;
    ++requests;
    if (request.header.op < requestsByOp.size()) ++requestsByOp[request.header.op];
    if (read == framing::RequestRead::Complete &&
        (request.header.op == static_cast<uint32_t>(LinkOp::Revision) ||
         request.header.op == static_cast<uint32_t>(LinkOp::RevisionInProject))) {
      std::lock_guard lock(probesMutex);
      // Keyed by the payload as received, before it is parsed, so a malformed address is counted
      // under its own text.
      ++probes[request.payload];
    }
    // Asked for once per counted request, including one that was cut short or is malformed.
    const std::optional<Faults> fault = faults.take(request.header.op);
    {
      // Recorded before any delay or early close, so that lastRequest() shows the request while
      // its answer is still held back.
      std::lock_guard lock(recordMutex);
      last = request;
      if (request.header.op == static_cast<uint32_t>(LinkOp::CreateCompFromFile)) {
        creates.push_back(request);
      }
    }
    if (read == framing::RequestRead::CutShort) return;
    if (fault && fault->replyDelay.count() > 0) {
      std::unique_lock lock(stopMutex);
      // True means the server is stopping: the connection then ends without a reply, and stop()
      // need not sit out the delay.
      if (stopSignal.wait_for(lock, fault->replyDelay, [&] { return stopping; })) return;
    }
    if (fault && fault->closeAfterRequest) return;

    const Faults* applied = fault ? &*fault : nullptr;
    Reply reply;
    // A malformed request outranks an injected status, and an injected status skips
    // answerRequest(), so nothing is rendered or created for it.
    if (read != framing::RequestRead::Complete) {
      reply.fail(kLinkStatusBadRequest);
    } else if (fault && fault->status) {
      reply.fail(*fault->status);
    } else {
      answerRequest(state, request, shmFaultOf(applied), compListPaddingOf(applied), reply);
    }
    // Done, and the answer lost on the way.
    if (fault && fault->closeAfterAnswering) return;
    send(client, reply, applied);
  }

  static void send(int client, Reply& reply, const Faults* fault) {
    // The true length goes in first, so that whatever applyFaults() changes in the reply is not
    // overwritten here. The payload is chosen after that, from the reply as the faults left it.
    reply.header.payloadLength = reply.size();
    if (fault != nullptr) applyFaults(*fault, reply);
    const std::span<const std::byte> payload = payloadToSend(fault, reply);
    if (payload.size() >= kBigReplyBytes) {
      // Fewer, larger hand-overs to the kernel for big inline frames.
      int size = kBigReplySendBuffer;
      // SO_SNDBUFFORCE may exceed the system's buffer limit but needs CAP_NET_ADMIN; without it
      // the plain option asks for the same size and the kernel caps it.
      if (::setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
    }
    (void)framing::sendAll(client, std::as_bytes(std::span(&reply.header, 1)), payload);
  }
};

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
  // The callbacks and the watcher keep this reference. It stays valid when `impl` moves into the
  // LinkServer, because moving a unique_ptr leaves the Impl where it is.
  Impl& s = *impl;
  // The frames of stand-ins that were killed would otherwise stay in RAM until the next boot.
  const ReclaimedFrames reclaimed = reclaimStaleFrames();
  if (reclaimed.objects > 0) s.state.log(describe(reclaimed));
  std::string reason;
  // Loaded before the socket opens, so the first client already finds the comps, and a project
  // that does not load fails the start.
  if (!s.state.catalog.reload(&reason)) return fail(reason);

  const ServerOptions& given = s.state.options;
  s.listener = LinkListener::start(
      given.socketPath, given.workers, given.busy, [&s](int client) { s.serve(client); },
      [&s](const std::string& line) { s.state.log(line); }, &reason);
  if (!s.listener) return fail(reason);
  if (!s.state.projectPath.empty() && given.watchInterval.count() > 0) {
    s.watcher = std::thread([&s] { s.watchLoop(); });
  }
  return std::unique_ptr<LinkServer>(new LinkServer(std::move(impl)));
}

void LinkServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMutex);
    // A repeated call, such as the destructor's after an explicit stop(), ends here.
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stopSignal.notify_all();  // delayed replies end now
  // Returns once the workers are done, so no serve() is using the cache, names or source cleared
  // below.
  s.listener->stop();
  if (s.watcher.joinable()) s.watcher.join();
  s.state.cache.clear();
  s.state.names.removeAll();
  s.state.source.closeAll();
  s.state.log("stopped");
}

bool LinkServer::setBusy(bool busy, std::string* error) {
  Impl& s = *impl_;
  // A stop() that begins just after this check is still covered, since the listener refuses the
  // change once it has stopped.
  if (s.isStopping()) {
    if (error != nullptr) *error = "server stopped";
    return false;
  }
  const bool ok = s.listener->setBusy(busy, error);
  if (ok) s.state.log(busy ? "busy: refusing connections" : "no longer busy");
  return ok;
}

bool LinkServer::busy() const { return impl_->listener->busy(); }

// A frame answer reads the policy once, so one already past that point keeps the old value.
void LinkServer::setShmPolicy(ShmPolicy policy) { impl_->state.policy = policy; }

void LinkServer::setFaults(const Faults& faults) { impl_->faults.set(faults); }

void LinkServer::addFaults(const Faults& faults) { impl_->faults.add(faults); }

void LinkServer::clearFaults() { impl_->faults.clear(); }

bool LinkServer::canForgeForeignOwner() { return ::geteuid() == 0; }

bool LinkServer::bumpRevision(std::string_view comp) { return impl_->state.catalog.bump(comp); }

void LinkServer::bumpRevision() { impl_->state.catalog.bumpAll(); }

bool LinkServer::reloadProject(std::string* error) { return impl_->state.catalog.reload(error); }

std::string LinkServer::lastProjectError() const { return impl_->state.catalog.lastError(); }

uint64_t LinkServer::session() const { return impl_->state.session; }

std::optional<uint64_t> LinkServer::revision(std::string_view comp) const {
  return impl_->state.catalog.revision(comp);
}

std::vector<CompInfo> LinkServer::comps() const { return impl_->state.catalog.list(); }

std::string LinkServer::socketPath() const { return impl_->state.options.socketPath; }

std::string LinkServer::projectPath() const { return impl_->state.projectPath; }

std::optional<ReceivedRequest> LinkServer::lastRequest() const {
  std::lock_guard lock(impl_->recordMutex);
  return impl_->last;
}

std::vector<ReceivedRequest> LinkServer::createRequests() const {
  std::lock_guard lock(impl_->recordMutex);
  return impl_->creates;
}

uint64_t LinkServer::requestCount() const { return impl_->requests; }

// Codes outside the array give 0 here, though requestCount() without an argument includes them.
uint64_t LinkServer::requestCount(LinkOp op) const {
  const auto index = static_cast<std::size_t>(op);
  return index < impl_->requestsByOp.size() ? impl_->requestsByOp[index].load() : 0;
}

uint64_t LinkServer::probeCount(std::string_view address) const {
  std::lock_guard lock(impl_->probesMutex);
  // The map's transparent comparison takes the string_view as it is, and find() adds no entry for
  // an address not probed yet.
  const auto it = impl_->probes.find(address);
  return it == impl_->probes.end() ? 0 : it->second;
}

std::map<std::string, uint64_t, std::less<>> LinkServer::probeCounts() const {
  std::lock_guard lock(impl_->probesMutex);
  return impl_->probes;
}

uint64_t LinkServer::renderCount() const { return impl_->state.renders; }

std::string LinkServer::shmNamePrefix() const { return impl_->state.names.prefix(); }

}  // namespace aeside
