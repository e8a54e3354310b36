#include <tarvel/fxwire/FxChannel.h>

#include "FxSurfaceCache.h"

#include <tarvel/log/SystemLog.h>
#include <tarvel/surface/IOSurface.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

namespace {

// How often a watching channel pings its peer and looks at its calls: ten times within its
// silence limit (a silent peer is found within a tenth past the limit), at most every second.
std::chrono::milliseconds pingInterval(const FxChannelLimits& limits) {
  constexpr std::chrono::milliseconds kEverySecond{1000};
  if (limits.silence.count() <= 0) return kEverySecond;
  return std::clamp(limits.silence / 10, std::chrono::milliseconds(10), kEverySecond);
}

std::chrono::steady_clock::rep steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::string secondsText(std::chrono::milliseconds limit) {
  const auto whole = limit.count() / 1000;
  return limit.count() % 1000 == 0 ? std::to_string(whole) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

// How long a lane thread waits for its next call before it ends.
constexpr auto kLaneIdle = std::chrono::seconds(2);
// The most calling threads of the peer served at once: far more than either side runs at once
// (the service's queues share a small pool, the host's render threads are few, and a thread's
// lane number is free again when it ends), so a peer past it misbehaves and is refused rather
// than given a thread for every lane number it sends.
constexpr size_t kMaxLanes = 256;

// The calls this thread is serving, innermost last: a call it makes on the same channel is
// nested in the innermost one.
struct ServingCall {
  const FxChannel* channel;
  uint64_t callID;
};
thread_local std::vector<ServingCall> tServing;

class ServingScope {
 public:
  ServingScope(const FxChannel* channel, uint64_t callID) { tServing.push_back({channel, callID}); }
  ~ServingScope() { tServing.pop_back(); }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

const char* peerName(FxWireSide self) {
  return self == FxWireSide::Host ? "the service" : "the host";
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool typesMatch(const FxWireArgs& args, std::span<const FxWireType> types) {
  if (args.size() != types.size()) return false;
  for (size_t i = 0; i < types.size(); ++i) {
    if (fxWireTypeOf(args.values()[i]) != types[i]) return false;
  }
  return true;
}

// Receives one packet with its fds into `buffer` (sized one byte over the largest message, so
// that an over-long one shows as truncated). 0 bytes: the peer closed.
ssize_t receivePacket(int socket, std::vector<uint8_t>& buffer, std::vector<UniqueFd>* fds,
                      std::string* reason) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kFxWireMaxFds + 1))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *reason = errnoText("receive failed");
    return -1;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds->emplace_back(fd);
    }
  }
  if (msg.msg_flags & MSG_CTRUNC) {
    *reason = "a message with more fds than a message may carry";
    return -1;
  }
  if (msg.msg_flags & MSG_TRUNC) {
    *reason = "a message larger than the limit";
    return -1;
  }
  return got;
}

// A datagram socket refuses a message larger than its send buffer (EMSGSIZE), and the default
// buffer (about 208 KiB) is smaller than the largest message: ask for room for one. The kernel
// doubles what it is asked for (its bookkeeping takes part of the buffer), so even a system
// maximum of the default size leaves room; a buffer already twice as large stays as it is.
void makeRoomForTheLargestMessage(int socket) {
  const int wanted = int(kFxWireHeaderSize + kFxWireMaxPayload);
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 &&
      current >= 2 * wanted) {
    return;
  }
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
}

}  // namespace

namespace {

// The lane numbers of this process's live threads: a thread takes the lowest free one at its
// first call and gives it back when it ends, so the peer's lanes follow the threads alive now,
// however many come and go (a host starts threads for its tiled renders by the hundred). A
// thread ends only once its calls are answered, so a number taken again never shares a lane
// with calls of the thread that had it.
class LaneNumbers {
 public:
  // Never destroyed: threads may end while the process exits.
  static LaneNumbers& shared() {
    static auto* numbers = new LaneNumbers;
    return *numbers;
  }
  uint32_t take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return ++highest_;
    const uint32_t number = *free_.begin();
    free_.erase(free_.begin());
    return number;
  }
  void give(uint32_t number) {
    std::lock_guard lock(mutex_);
    free_.insert(number);
  }

 private:
  std::mutex mutex_;
  uint32_t highest_ = 0;
  std::set<uint32_t> free_;
};

struct ThreadLane {
  const uint32_t number = LaneNumbers::shared().take();
  ThreadLane() = default;
  ~ThreadLane() { LaneNumbers::shared().give(number); }
  ThreadLane(const ThreadLane&) = delete;
  ThreadLane& operator=(const ThreadLane&) = delete;
};

}  // namespace

uint32_t fxWireCurrentLane() {
  thread_local const ThreadLane lane;
  return lane.number;
}

bool FxChannel::sendMessage(int socket, FxWireHeader header, const FxWireArgs& args,
                            std::span<const int> fds, std::string* reason) {
  thread_local std::vector<uint8_t> bytes;
  if (!fxWireEncode(header, args, fds.size(), &bytes, reason)) return false;
  iovec iov{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFxWireMaxFds)];
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    // The control buffer is ours and large enough: its first header is at its start.
    cmsghdr rights{};
    rights.cmsg_level = SOL_SOCKET;
    rights.cmsg_type = SCM_RIGHTS;
    rights.cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(control, &rights, sizeof rights);
    std::memcpy(control + (CMSG_DATA(&rights) - reinterpret_cast<unsigned char*>(&rights)),
                fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    *reason = errnoText("send failed");
    return false;
  }
  return true;
}

FxReceived FxChannel::receiveMessage(int socket, FxWireSide receiver, int timeoutMs) {
  FxReceived received;
  pollfd p{socket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    received.failure = "no answer in time";
    return received;
  }
  if (ready < 0) {
    received.failure = errnoText("poll failed");
    return received;
  }
  std::vector<uint8_t> buffer(kFxWireHeaderSize + kFxWireMaxPayload + 1);
  const ssize_t got = receivePacket(socket, buffer, &received.fds, &received.failure);
  if (got < 0) return received;
  if (got == 0) {
    received.failure = "the connection closed";
    return received;
  }
  auto decoded = fxWireDecode(std::span(buffer.data(), size_t(got)), received.fds.size(), receiver);
  if (auto* reason = std::get_if<std::string>(&decoded)) {
    received.failure = *reason;
    return received;
  }
  received.message = std::move(std::get<FxWireMessage>(decoded));
  return received;
}

std::shared_ptr<FxChannel> FxChannel::start(
    UniqueFd socket, FxWireSide side, Handlers handlers,
    const std::function<void(const std::shared_ptr<FxChannel>&)>& beforeReading, Limits limits) {
  makeRoomForTheLargestMessage(socket.get());
  std::shared_ptr<FxChannel> channel(
      new FxChannel(std::move(socket), side, std::move(handlers), limits));
  if (beforeReading) beforeReading(channel);
  channel->reader_ = std::thread([raw = channel.get()] { raw->readLoop(); });
  if (side == FxWireSide::Host && (limits.silence.count() > 0 || limits.call)) {
    channel->watch_ = std::thread([raw = channel.get()] { raw->watchLoop(); });
  }
  return channel;
}

FxChannel::FxChannel(UniqueFd socket, FxWireSide side, Handlers handlers, Limits limits)
    : socket_(std::move(socket)),
      side_(side),
      surfaces_(std::make_unique<FxSurfaceCache>()),
      handlers_(std::move(handlers)),
      limits_(limits),
      lastHeard_(steadyNow()) {}

FxChannel::~FxChannel() {
  close();
  // A channel dropped by one of its own threads cannot wait for that thread: it lets it go.
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&reader_, &watch_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == self) {
      t->detach();
    } else {
      t->join();
    }
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, lane] : lanes_) threads.push_back(std::move(lane->thread));
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool FxChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string FxChannel::closeReason() const {
  std::lock_guard lock(mutex_);
  return closeReason_;
}

bool FxChannel::peerUnresponsive() const {
  std::lock_guard lock(mutex_);
  return unresponsive_;
}

size_t FxChannel::laneCount() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

void FxChannel::close() { closeFor("closed by this side"); }

void FxChannel::closeFor(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      closeReason_ = reason;
      for (auto& [id, waiter] : waiters_) waiter->wake.notify_all();
      for (auto& [id, lane] : lanes_) lane->wake.notify_all();
      closing_.notify_all();
    }
  }
  // The reader sees the end and reports it.
  ::shutdown(socket_.get(), SHUT_RDWR);
}

void FxChannel::watchLoop() {
  const auto interval = pingInterval(limits_);
  std::unique_lock lock(mutex_);
  while (!closed_) {
    closing_.wait_for(lock, interval, [&] { return closed_; });
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto heard = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastHeard_.load()));
    std::string why;
    if (limits_.silence.count() > 0 && now - heard > limits_.silence) {
      why = std::string("no sign of life from ") + peerName(side_) + " for " +
            secondsText(limits_.silence);
    }
    for (const auto& [id, waiter] : waiters_) {
      if (!why.empty() || !limits_.call) break;
      const std::chrono::milliseconds limit = limits_.call(waiter->op);
      if (limit.count() > 0 && now - waiter->since > limit) {
        why = std::string(peerName(side_)) + " did not answer " + fxWireOpName(waiter->op) +
              " within " + secondsText(limit);
      }
    }
    if (!why.empty()) {
      unresponsive_ = true;
      lock.unlock();
      Log::systemLog("TARVELFCP channel: %s; ending the connection", why.c_str());
      closeFor(why);
      return;
    }
    lock.unlock();
    // A stopped peer reads nothing: a ping that finds no room is dropped, never waited for.
    std::string reason;
    std::vector<uint8_t> bytes;
    FxWireHeader ping;
    ping.kind = FxWireKind::Ping;
    if (fxWireEncode(ping, FxWireArgs{}, 0, &bytes, &reason)) {
      (void)::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    lock.lock();
  }
}

bool FxChannel::send(FxWireHeader header, const FxWireArgs& args, std::span<const int> fds,
                     std::string* reason) {
  bool known = false;
  const auto types = fxWireExpectedTypes(header.kind, header.op, side_, &known);
  if (!known || !typesMatch(args, types)) {
    *reason = "a message of " + fxWireOpName(header.op) + " that does not fit its signature";
    Log::systemLog("TARVELFCP channel: not sent: %s", reason->c_str());
    return false;
  }
  header.lane = fxWireCurrentLane();
  return sendMessage(socket_.get(), header, args, fds, reason);
}

FxCallResult FxChannel::call(FxWireOp op, const FxWireArgs& args, std::span<const int> fds) {
  FxCallResult result;
  FxWireHeader header;
  header.kind = FxWireKind::Call;
  header.op = op;
  header.callID = nextCallID_.fetch_add(1);
  for (auto it = tServing.rbegin(); it != tServing.rend(); ++it) {
    if (it->channel == this) {
      header.parentID = it->callID;
      break;
    }
  }
  Waiter waiter;
  waiter.op = op;
  waiter.since = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (closed_) {
    result.failure = "the connection to " + std::string(peerName(side_)) + " has ended";
    return result;
  }
  waiters_[header.callID] = &waiter;
  lock.unlock();
  std::string reason;
  const bool sent = send(header, args, fds, &reason);
  lock.lock();
  if (!sent) {
    waiters_.erase(header.callID);
    result.failure = reason;
    return result;
  }
  for (;;) {
    waiter.wake.wait(lock, [&] { return waiter.reply || !waiter.inbox.empty() || closed_; });
    if (waiter.reply) break;
    if (closed_) {
      waiters_.erase(header.callID);
      result.failure =
          "the connection to " + std::string(peerName(side_)) + " ended: " + closeReason_;
      return result;
    }
    Pending nested = std::move(waiter.inbox.front());
    waiter.inbox.pop_front();
    lock.unlock();
    serve(nested);
    lock.lock();
  }
  waiters_.erase(header.callID);
  result.ok = true;
  result.reply = std::move(*waiter.reply);
  return result;
}

bool FxChannel::postLog(std::string_view line) {
  if (isClosed()) return false;
  FxWireHeader header;
  header.kind = FxWireKind::Log;
  std::string reason;
  return send(header, FxWireArgs{}.add(std::string(line)), {}, &reason);
}

void FxChannel::serve(Pending& pending) {
  FxWireArgs reply;
  {
    ServingScope scope(this, pending.callID);
    reply = handlers_.serve(pending.call);
  }
  FxWireHeader header;
  header.kind = FxWireKind::Reply;
  header.op = pending.call.op;
  header.callID = pending.callID;
  std::string reason;
  if (!send(header, reply, {}, &reason) && !isClosed()) {
    // The caller would wait for ever: the connection ends, which fails its call.
    Log::systemLog("TARVELFCP channel: the answer to %s was not sent: %s; closing the connection",
                   fxWireOpName(pending.call.op).c_str(), reason.c_str());
    close();
  }
}

void FxChannel::readLoop() {
  std::vector<uint8_t> buffer(kFxWireHeaderSize + kFxWireMaxPayload + 1);
  std::string reason;
  bool refused = false;
  for (;;) {
    std::vector<UniqueFd> fds;
    const ssize_t got = receivePacket(socket_.get(), buffer, &fds, &reason);
    if (got == 0) {
      reason = "the connection closed";
      break;
    }
    if (got < 0) {
      refused = reason.starts_with("a message");
      break;
    }
    auto decoded = fxWireDecode(std::span(buffer.data(), size_t(got)), fds.size(), side_);
    if (auto* why = std::get_if<std::string>(&decoded)) {
      reason = *why;
      refused = true;
      break;
    }
    lastHeard_ = steadyNow();
    if (!dispatch(std::get<FxWireMessage>(decoded), fds, &reason)) {
      refused = true;
      break;
    }
  }
  if (refused) {
    Log::systemLog("TARVELFCP channel: refused a message from %s: %s", peerName(side_),
                   reason.c_str());
    ::shutdown(socket_.get(), SHUT_RDWR);
  }
  markClosed(reason, refused);
}

bool FxChannel::dispatch(FxWireMessage& message, std::vector<UniqueFd>& fds, std::string* reason) {
  const FxWireHeader& h = message.header;
  switch (h.kind) {
    case FxWireKind::Hello:
      *reason = "a second hello";
      return false;
    case FxWireKind::Log:
      if (handlers_.log) handlers_.log(message.args.string(0));
      return true;
    case FxWireKind::Ping: {
      // Answered here on the reader, however busy the lanes are.
      FxWireHeader pong;
      pong.kind = FxWireKind::Pong;
      std::string ignored;
      (void)send(pong, FxWireArgs{}, {}, &ignored);
      return true;
    }
    case FxWireKind::Pong:
      return true;  // its arrival was the sign of life
    case FxWireKind::Reply: {
      std::lock_guard lock(mutex_);
      const auto it = waiters_.find(h.callID);
      if (it == waiters_.end() || it->second->reply) {
        *reason = "an answer to call " + std::to_string(h.callID) + " that nobody waits for";
        return false;
      }
      if (it->second->op != h.op) {
        *reason =
            "an answer of " + fxWireOpName(h.op) + " to a call of " + fxWireOpName(it->second->op);
        return false;
      }
      it->second->reply = std::move(message.args);
      it->second->wake.notify_all();
      return true;
    }
    case FxWireKind::Call:
      break;
  }
  Pending pending{h.callID, FxIncomingCall{h.op, std::move(message.args), {}}};
  for (size_t slot = 0; slot < fds.size(); ++slot) {
    auto surface = surfaces_->map(fds[slot].get());
    if (!surface) {
      *reason = "fd " + std::to_string(slot) + " of " + fxWireOpName(h.op) +
                " is not a sealed surface of the size it gives";
      return false;
    }
    pending.call.surfaces.push_back(std::move(surface));
  }
  fds.clear();  // the mappings hold the memory; the fds received go
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (h.parentID != 0) {
      const auto it = waiters_.find(h.parentID);
      if (it == waiters_.end()) {
        *reason = "a call nested in call " + std::to_string(h.parentID) + " that nobody waits for";
        return false;
      }
      it->second->inbox.push_back(std::move(pending));
      it->second->wake.notify_all();
      return true;
    }
    if (lanes_.size() >= kMaxLanes && lanes_.find(h.lane) == lanes_.end()) {
      *reason = "calls from more than " + std::to_string(kMaxLanes) +
                " threads at once, more than any host or service runs";
      return false;
    }
    auto& lane = lanes_[h.lane];
    if (!lane) {
      lane = std::make_unique<Lane>();
      try {
        lane->thread = std::thread([this, id = h.lane] { laneLoop(id); });
      } catch (const std::system_error&) {
        // No thread to serve the call: its caller must not wait for ever.
        lanes_.erase(h.lane);
        *reason = "no thread could be started to serve " + fxWireOpName(h.op);
        return false;
      }
      finished.swap(retired_);
    }
    lane->queue.push_back(std::move(pending));
    lane->wake.notify_one();
  }
  for (auto& t : finished) t.join();
  return true;
}

void FxChannel::laneLoop(uint32_t id) {
  std::unique_lock lock(mutex_);
  const auto closedUnder = [&] {
    lock.unlock();
    if (handlers_.laneClosed) handlers_.laneClosed();
  };
  for (;;) {
    const auto it = lanes_.find(id);
    // The channel is going: the destructor joins this thread.
    if (it == lanes_.end()) return closedUnder();
    Lane& lane = *it->second;
    if (closed_) return closedUnder();
    if (!lane.queue.empty()) {
      Pending pending = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      serve(pending);
      lock.lock();
      continue;
    }
    if (lane.wake.wait_for(lock, kLaneIdle) == std::cv_status::timeout && lane.queue.empty() &&
        !closed_) {
      retired_.push_back(std::move(lane.thread));
      lanes_.erase(it);
      return;
    }
  }
}

void FxChannel::markClosed(const std::string& reason, bool refused) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      closeReason_ = reason;
    } else if (closeReason_ == "closed by this side" && refused) {
      closeReason_ = reason;
    }
    for (auto& [id, waiter] : waiters_) waiter->wake.notify_all();
    for (auto& [id, lane] : lanes_) lane->wake.notify_all();
    closing_.notify_all();  // the watch, if any, ends now rather than at its next look
  }
  if (handlers_.closed) handlers_.closed(closeReason(), refused);
}
