/*
 * Listens on a Unix socket and hands each connection to a pool of worker threads. One acceptor
 * thread polls the socket together with an eventfd, and queues accepted clients for the workers.
 * setBusy does not touch the socket itself: it records the wish, wakes the acceptor and waits for
 * applyControl to answer. After start, listenFd_ therefore belongs to the acceptor until stop has
 * joined it. stop ends the acceptor first, then the queue, then the connections being served.
 */
#include "LinkListener.h"

#include <tarvel/wire/LinkLimits.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace aeside {
namespace {

constexpr int kBacklog = 128;

// Reads errno, so it has to be called before anything else can change it.
std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// Binds and listens on `path`, replacing a stale socket file; refuses a live one or a file
// that is not a socket.
UniqueFd bindListener(const std::string& path, dev_t& device, ino_t& inode, std::string* error) {
  sockaddr_un address;
  if (!prepareAddress(path, address, error)) return UniqueFd();
  struct stat status {};
  // lstat does not follow a symbolic link, so a link at this path is refused as not being a
  // socket.
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      if (error != nullptr) *error = path + " exists and is not a socket";
      return UniqueFd();
    }
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket file outlives its server, so only a successful connect shows that someone is
    // listening.
    const bool live =
        probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (live) {
      if (error != nullptr) *error = "another server is listening on " + path;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }
  // Non-blocking because acceptLoop accepts until nothing is left, and a blocking accept would
  // then hang the thread.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    if (error != nullptr) *error = systemText("socket");
    return UniqueFd();
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    if (error != nullptr) *error = systemText("bind " + path);
    return UniqueFd();
  }
  // Device and inode identify the file just created, so that removeSocketFileIfOurs can tell it
  // from one another server puts there later.
  if (::stat(path.c_str(), &status) == 0) {
    device = status.st_dev;
    inode = status.st_ino;
  }
  return fd;
}

}  // namespace

LinkListener::LinkListener(std::string socketPath, Serve serve, Log log)
    : socketPath_(std::move(socketPath)), serve_(std::move(serve)), log_(std::move(log)) {}

std::unique_ptr<LinkListener> LinkListener::start(const std::string& socketPath, int workers,
                                                  bool busy, Serve serve, Log log,
                                                  std::string* error) {
  std::unique_ptr<LinkListener> listener(
      new LinkListener(socketPath, std::move(serve), std::move(log)));
  LinkListener& l = *listener;
  const std::filesystem::path parent = std::filesystem::path(socketPath).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  l.listenFd_ = bindListener(socketPath, l.identity_.device, l.identity_.inode, error);
  if (!l.listenFd_) return nullptr;
  l.wakeFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!l.wakeFd_) {
    if (error != nullptr) *error = systemText("eventfd");
    l.listenFd_.reset();
    ::unlink(socketPath.c_str());
    return nullptr;
  }
  // The socket is bound and then closed, which leaves its file in place so that connects are
  // refused rather than finding no path. No thread is running yet, so no lock is needed.
  if (busy) {
    ::shutdown(l.listenFd_.get(), SHUT_RDWR);
    l.listenFd_.reset();
    l.busy_ = true;
    l.wantBusy_ = true;
  }
  // The threads keep a reference to the heap object, which stays put when the unique_ptr is
  // returned.
  l.acceptor_ = std::thread([&l] { l.acceptLoop(); });
  for (int i = 0; i < workers; ++i) l.workers_.emplace_back([&l] { l.workLoop(); });
  return listener;
}

LinkListener::~LinkListener() { stop(); }

void LinkListener::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

// Runs on the acceptor thread. If the listener is already in the wanted state, it just reports
// success.
void LinkListener::applyControl() {
  std::lock_guard lock(controlMutex_);
  if (controlDoneSeq_ == controlAsked_) return;
  controlOk_ = true;
  controlError_.clear();
  if (wantBusy_ && listenFd_) {
    // Shut down first: a copy of the descriptor in a forked child must not keep taking
    // connections. The socket file stays: connects are refused.
    ::shutdown(listenFd_.get(), SHUT_RDWR);
    listenFd_.reset();
    busy_ = true;
  } else if (!wantBusy_ && !listenFd_) {
    std::string error;
    // Removes the old file only if it is still ours; bindListener then checks whatever else is at
    // the path.
    removeSocketFileIfOurs();
    listenFd_ = bindListener(socketPath_, identity_.device, identity_.inode, &error);
    if (!listenFd_) {
      controlOk_ = false;
      controlError_ = error;
    } else {
      busy_ = false;
    }
  }
  // One pass answers all requests made so far. If requests 5 and 6 arrive before it runs, the
  // later wish is applied and both callers are released.
  controlDoneSeq_ = controlAsked_;
  controlDone_.notify_all();
}

void LinkListener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
    // While busy there is no listening socket, so only the eventfd is polled.
    const nfds_t count = listenFd_ ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      log_(systemText("poll"));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t value = 0;
      (void)!::read(wakeFd_.get(), &value, sizeof value);
      if (stopping_) return;
      applyControl();
      // Polls again because applyControl may have closed or replaced the socket that fds[1] refers
      // to.
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      for (;;) {
        // The accepted socket does not inherit the listener's non-blocking mode on Linux, so
        // workers get a blocking one.
        UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) break;
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(client));
        queueReady_.notify_one();
      }
    }
  }
}

void LinkListener::workLoop() {
  for (;;) {
    UniqueFd client;
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // The wait ends with an empty queue only when the listener is stopping.
      if (queue_.empty()) return;
      client = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      // Checked under the lock that stop() takes to end the connections being served.
      std::lock_guard lock(activeMutex_);
      // Either this sees the stop, or the client is in active_ before stop walks through it; no
      // connection slips between. The client closes as it goes out of scope.
      if (stopping_) continue;
      active_.insert(client.get());
    }
    serve_(client.get());
    // Declared after client, so the descriptor leaves active_ before it is closed. Otherwise stop
    // could shut down an unrelated descriptor that has taken over the number.
    std::lock_guard lock(activeMutex_);
    active_.erase(client.get());
  }
}

void LinkListener::removeSocketFileIfOurs() {
  struct stat status {};
  if (::lstat(socketPath_.c_str(), &status) == 0 && status.st_dev == identity_.device &&
      status.st_ino == identity_.inode) {
    ::unlink(socketPath_.c_str());
  }
}

void LinkListener::stop() {
  // Only the first call does the work; a later one returns at once, even if the first is still
  // running.
  if (stopping_.exchange(true)) return;
  {
    // Taking the lock keeps the notification from falling between a setBusy caller's check of
    // stopping_ and its sleep. The queue lock below does the same for the workers.
    std::lock_guard lock(controlMutex_);
    controlDone_.notify_all();
  }
  wake();
  // Once the acceptor has ended, nothing adds to the queue, so clearing it below is final.
  if (acceptor_.joinable()) acceptor_.join();
  listenFd_.reset();
  {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    queueReady_.notify_all();
  }
  {
    // Connections being served end at once: their next send or receive fails.
    std::lock_guard lock(activeMutex_);
    for (int client : active_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  removeSocketFileIfOurs();
  wakeFd_.reset();
}

// Blocks until the acceptor has applied the change or the listener stops. It must not be called on
// the acceptor thread, which would wait for itself.
bool LinkListener::setBusy(bool busy, std::string* error) {
  std::unique_lock lock(controlMutex_);
  if (stopping_) {
    if (error != nullptr) *error = "server stopped";
    return false;
  }
  wantBusy_ = busy;
  const uint64_t asked = ++controlAsked_;
  wake();
  controlDone_.wait(lock, [&] { return controlDoneSeq_ >= asked || stopping_; });
  // Woken by stop before the request was handled. If it had been handled, its result is reported
  // even during a stop.
  if (controlDoneSeq_ < asked) {
    if (error != nullptr) *error = "server stopped";
    return false;
  }
  if (!controlOk_ && error != nullptr) *error = controlError_;
  return controlOk_;
}

bool LinkListener::busy() const {
  std::lock_guard lock(controlMutex_);
  return busy_;
}

}  // namespace aeside
