/*
 * Runs the effect service as one child process at a time and lends its connection to the effect
 * instances made here. The factory makes a ServiceEffect, which registers itself, asks for the
 * connection (starting the process and exchanging hellos when none runs) and has its instance made
 * there. When the channel closes, its closed handler leads to ended(), which collects the process,
 * counts the ending and calls the lost handler, so that instances can be made again in a new run.
 * Failed starts count as endings too, and enough of them close together keep the service down.
 * Callbacks and process waits happen with `mutex` released.
 */
#include <tarvel/host/EffectService.h>

#include "EffectServiceImpl.h"
#include "ServiceEffect.h"
#include "ServiceHostCalls.h"
#include "ServiceProcess.h"

#include <tarvel/log/SystemLog.h>
#include <tarvel/process/OwnProgram.h>

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <filesystem>

#include <stdexcept>
#include <utility>

namespace TarvelHost {
namespace {

// A service that ends this often within kEndingWindow stays down.
constexpr size_t kEndingsToStayDown = 3;
// The window slides. Endings at 0, 30 and 50 seconds keep the service down; at 0, 40 and 70
// seconds the first has dropped out by the third, which leaves two.
constexpr auto kEndingWindow = std::chrono::minutes(1);
// How long a service asked to end may take to tear its instances down and exit.
constexpr auto kExitGrace = std::chrono::milliseconds(5000);
// How long a service that ended on its own may take to be collected before it is killed (a
// service whose message was refused is still running).
constexpr auto kCrashGrace = std::chrono::milliseconds(200);

}  // namespace

EffectService::Impl::Impl(EffectServiceOptions o) : options(std::move(o)) {}

// Runs once the last effect, factory and EffectService have let go of the Impl. The connection is
// moved out under the lock, so that closing it and waiting for the process happen without the
// lock.
EffectService::Impl::~Impl() {
  std::shared_ptr<ServiceConnection> last;
  {
    std::lock_guard lock(mutex);
    last = std::move(current);
    lastEnded.reset();
  }
  if (!last) return;
  // Set before the close, so that the end of the connection counts as the host's doing and not as
  // a crash.
  last->asked = true;
  last->channel->close();
  last->channel.reset();  // waits for its reader
  // The wait begins only once the channel is gone: closing it is what tells the service to end.
  const std::string how = collectServiceProcess(last->pid, kExitGrace);
  // A service that fails at its end (a teardown that crashes, a sanitizer's report) says so.
  if (how != "exited with status 0") {
    Log::systemLog("TARVELFCP host: the effect service (pid %d) %s when the host ended it",
                   int(last->pid), how.c_str());
  }
}

std::string EffectService::Impl::staysDownText() {
  return "the effect service stays down after " + std::to_string(kEndingsToStayDown) +
         " endings within a minute";
}

// Call it with `mutex` released: the callback is the host's own code and may come back for
// status(), which takes that lock.
void EffectService::Impl::tell(const std::string& text) const {
  if (options.tell) options.tell(text);
}

// Ids count up from 1 and are not reused, so 0 can mean "not registered" in ServiceEffect. The map
// holds weak pointers: the effect keeps the Impl alive, and a strong pointer back would keep both
// forever.
uint64_t EffectService::Impl::addInstance(const std::shared_ptr<ServiceEffect>& effect) {
  std::lock_guard lock(mutex);
  const uint64_t id = nextInstance++;
  instances[id] = effect;
  return id;
}

void EffectService::Impl::removeInstance(uint64_t id) {
  std::lock_guard lock(mutex);
  instances.erase(id);
}

// Callers that arrive during a start wait on startMutex and then find the connection just made, so
// a burst of new instances leads to one process.
std::shared_ptr<ServiceConnection> EffectService::Impl::connection(std::string* reason) {
  std::lock_guard starting(startMutex);
  std::shared_ptr<ServiceConnection> earlier;
  {
    std::lock_guard lock(mutex);
    // Both tests are needed: a connection is marked ended before ended() takes the lock and clears
    // `current`.
    if (current && !current->ended) return current;
    if (counts.stayedDown) {
      *reason = staysDownText();
      return nullptr;
    }
    // Only moved out here; the channel's destruction waits until the lock is released.
    earlier = std::move(lastEnded);
  }
  // The ended connection goes before its successor starts, off its reader thread (which has
  // told its ending by now, or is about to return from it), and closes its socket once no
  // lost instance is bound to it any more.
  earlier.reset();
  return start(reason);
}

// The caller holds `mutex`. True is returned only for the ending that tips the service into
// staying down, so the callers tell of it once; later endings are counted but return false.
bool EffectService::Impl::noteEndingLocked(const std::string& how) {
  const auto now = std::chrono::steady_clock::now();
  ++counts.endings;
  counts.lastEnding = how;
  recentEndings.push_back(now);
  // Times are pushed in order, so dropping from the front is enough; the ending just added has age
  // 0 and stays.
  while (!recentEndings.empty() && now - recentEndings.front() > kEndingWindow) {
    recentEndings.pop_front();
  }
  if (recentEndings.size() >= kEndingsToStayDown && !counts.stayedDown) {
    counts.stayedDown = true;
    Log::systemLog(
        "TARVELFCP host: the effect service ended %zu times within a minute; it stays down",
        recentEndings.size());
    return true;
  }
  return false;
}

// Runs with startMutex held by connection(). On failure the reason is filled in, the attempt is
// counted as an ending and no connection is published.
std::shared_ptr<ServiceConnection> EffectService::Impl::start(std::string* reason) {
  StartedProcess process = startServiceProcess(options.program, options.environment, reason);
  if (process.pid == 0) {
    Log::systemLog("TARVELFCP host: the effect service did not start: %s", reason->c_str());
    bool down = false;
    {
      std::lock_guard lock(mutex);
      // The result is carried out of the locked block, because tell() must run after it.
      down = noteEndingLocked(*reason);
    }
    tell("the effect service did not start: " + *reason);
    if (down) tell(staysDownText());
    return nullptr;
  }
  auto connection = std::make_shared<ServiceConnection>();
  connection->pid = process.pid;

  // The Hello: this host's protocol version, and whether the service writes to syslog.
  FxWireHeader hello;
  hello.kind = FxWireKind::Hello;
  // The hellos go straight over the socket, before a channel exists to read from it. The first
  // check that fails supplies the reason.
  bool greeted =
      FxChannel::sendMessage(process.socket.get(), hello,
                             FxWireArgs{}.add(kFxWireVersion).add(options.syslog), {}, reason);
  if (greeted) {
    const FxReceived answer = FxChannel::receiveMessage(process.socket.get(), FxWireSide::Host,
                                                        int(options.startTimeout.count()));
    if (!answer.message) {
      *reason = "no answer to the host's hello: " + answer.failure;
      greeted = false;
    } else if (answer.message->header.kind != FxWireKind::Hello) {
      *reason = "the service's first message is not a hello";
      greeted = false;
    } else if (answer.message->args.u32(0) != kFxWireVersion) {
      *reason = "the service speaks protocol version " +
                std::to_string(answer.message->args.u32(0)) + ", the host " +
                std::to_string(kFxWireVersion);
      greeted = false;
    } else {
      // The class list is read only once the versions match, so both sides agree on what argument
      // 1 holds.
      const auto& classes = answer.message->args.strings(1);
      if (std::find(classes.begin(), classes.end(), options.effectClass) == classes.end()) {
        *reason = "the service offers no effect class " + options.effectClass;
        greeted = false;
      }
    }
  }
  if (!greeted) {
    // Closed before the wait, so that a service still reading from the socket sees its end and can
    // exit within the grace.
    process.socket.reset();
    const std::string how = collectServiceProcess(process.pid, kCrashGrace);
    Log::systemLog("TARVELFCP host: the effect service (pid %d) did not start: %s; it %s",
                   int(process.pid), reason->c_str(), how.c_str());
    bool down = false;
    {
      std::lock_guard lock(mutex);
      down = noteEndingLocked(*reason);
    }
    tell("the effect service did not start: " + *reason);
    if (down) tell(staysDownText());
    return nullptr;
  }

  FxChannel::Handlers handlers;
  // The Impl owns the connection, the connection its channel and the channel these handlers.
  // Strong pointers here would close a circle, and neither the Impl nor the process would end.
  const std::weak_ptr<Impl> weakSelf = weak_from_this();
  // While the Impl is being destroyed the lock fails; the call is still answered, with no API and
  // no instances.
  handlers.serve = [weakSelf](FxIncomingCall& call) {
    if (const auto self = weakSelf.lock()) return self->serve(call);
    return serveHostAPICall(call, nullptr, [](uint64_t) { return nullptr; });
  };
  handlers.log = [](std::string_view line) { Log::deliverToSink(line); };
  handlers.laneClosed = [] { endWhatThisThreadBegan(); };
  handlers.closed = [weakSelf, weakConnection = std::weak_ptr<ServiceConnection>(connection)](
                        const std::string& why, bool refused) {
    const auto c = weakConnection.lock();
    if (!c) return;
    // Marked before the Impl is told, so that instances fail their next call at once and do not
    // wait for the process to be collected.
    c->ended = true;
    if (const auto self = weakSelf.lock()) self->ended(c, why, refused);
  };
  FxChannel::Limits limits;
  limits.silence = options.silenceLimit;
  // The listed ops get the long limit, and everything else, CreateInstance included, the ordinary
  // one. A new op that can take long has to be added to the list.
  limits.call = [longLimit = options.longCallLimit, limit = options.callLimit](FxWireOp op) {
    switch (op) {
      case FxWireOp::ParameterChanged:
      case FxWireOp::PluginState:
      case FxWireOp::RenderDestinationImage:
      case FxWireOp::SetupAnalysis:
      case FxWireOp::AnalyzeFrame:
      case FxWireOp::CleanupAnalysis:
      case FxWireOp::ReleaseInstance:
        return longLimit;
      default:
        return limit;
    }
  };
  connection->channel = FxChannel::start(std::move(process.socket), FxWireSide::Host,
                                         std::move(handlers), {}, std::move(limits));
  bool again = false;
  {
    // The connection may have ended already by now. That is why connection() and status() look at
    // its `ended` flag and not only at `current`.
    std::lock_guard lock(mutex);
    // Only a run that passed the greeting gets a number. The first is not announced; the second
    // and later ones are told as restarts.
    connection->number = ++counts.starts;
    again = connection->number > 1;
    current = connection;
  }
  if (again) {
    tell("the effect service started again (pid " + std::to_string(process.pid) + ")");
  }
  return connection;
}

// Order matters here: collect the process, update the shared state, tell the host, and only then
// call the handler, which may lead straight to a new start.
void EffectService::Impl::ended(const std::shared_ptr<ServiceConnection>& connection,
                                const std::string& reason, bool refused) {
  if (connection->asked) return;  // the host ended it: its destructor collects the process
  const std::string how = collectServiceProcess(connection->pid, kCrashGrace);
  std::string ending = how;
  if (refused) {
    ending = "the host refused its message (" + reason + "); " + how;
  } else if (connection->channel->peerUnresponsive()) {
    ending = "it stopped answering (" + reason + "); " + how;
  }
  Log::systemLog("TARVELFCP host: the effect service (pid %d) ended: %s", int(connection->pid),
                 ending.c_str());
  std::function<void()> handler;
  std::shared_ptr<ServiceConnection> earlier;  // its reader has long finished: safe to drop here
  bool down = false;
  {
    std::lock_guard lock(mutex);
    // A successor may have taken this place while the process was being collected; the comparison
    // keeps it from being cleared.
    if (current == connection) current.reset();
    earlier = std::exchange(lastEnded, connection);
    down = noteEndingLocked(ending);
    // Copied under the lock and called after it. Once the service stays down the handler is left
    // out, since no instance could be made again.
    if (!counts.stayedDown) handler = lostHandler;
  }
  tell("the effect service (pid " + std::to_string(connection->pid) + ") ended: " + ending);
  if (down) tell(staysDownText());
  if (handler) handler();
}

FxWireArgs EffectService::Impl::serve(FxIncomingCall& call) {
  // Argument 0 names the calling instance. The strong pointer outlives the locked block, which
  // keeps the raw API pointer valid through the call and lets the effect's destructor, should this
  // be the last reference, take `mutex` in removeInstance.
  std::shared_ptr<ServiceEffect> effect;
  {
    std::lock_guard lock(mutex);
    const auto it = instances.find(call.args.u64(0));
    if (it != instances.end()) effect = it->second.lock();
  }
  const PROAPIAccessing* api = effect ? effect->apiManager().get() : nullptr;
  return serveHostAPICall(call, api, [this](uint64_t id) -> FxTileableEffect* {
    std::lock_guard lock(mutex);
    const auto it = instances.find(id);
    if (it == instances.end()) return nullptr;
    // The host model's instance is this object; it lives while the call that names it runs.
    const auto named = it->second.lock();
    return named.get();
  });
}

std::shared_ptr<EffectService> EffectService::create(EffectServiceOptions options) {
  return std::shared_ptr<EffectService>(new EffectService(std::move(options)));
}

EffectService::EffectService(EffectServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// Does not by itself end the service: effects and factories still holding the Impl keep it
// running.
EffectService::~EffectService() = default;

// The factory holds the Impl, not the EffectService, so it keeps working after that object is
// gone.
FxEffectFactory EffectService::factory() {
  return [impl = impl_](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
    auto effect = std::make_shared<ServiceEffect>(impl, std::move(api));
    std::string reason;
    if (!effect->create(&reason)) {
      Log::systemLog("TARVELFCP host: no effect instance: %s", reason.c_str());
      // The reason reaches the host model, which keeps it as the clip's creation error.
      throw std::runtime_error(reason);
    }
    return effect;
  };
}

// The handler is called on the ended connection's reader thread. Replacing it does not stop a call
// for which the old one has already been copied.
void EffectService::setInstancesLostHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->lostHandler = std::move(handler);
}

EffectServiceStatus EffectService::status() const {
  std::lock_guard lock(impl_->mutex);
  EffectServiceStatus status = impl_->counts;
  status.processID = impl_->current && !impl_->current->ended ? impl_->current->pid : 0;
  status.instances = 0;
  // An effect in the middle of its destructor is still in the map but has expired, so it is not
  // counted.
  for (const auto& [id, effect] : impl_->instances) {
    if (!effect.expired()) ++status.instances;
  }
  return status;
}

std::string EffectService::besideThisProgram(const std::string& name) {
  return Tarvel::programBesideThisOne(name);
}

}  // namespace TarvelHost
