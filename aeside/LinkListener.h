// The listening side of the link server: the socket file, one accept thread that hands each
// connection to a fixed pool of workers, and busy mode (the listening socket closed and its
// file kept, so that connects are refused).
// Threads: the accept thread owns the listening socket; setBusy asks it to close or bind again
// and waits for the answer. Every public method is thread-safe.
#pragma once

#include <tarvel/fd/UniqueFd.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace aeside {

class LinkListener {
 public:
  // Serves one connection on a worker thread; the listener owns it and closes it afterwards.
  using Serve = std::function<void(int client)>;
  // Receives the accept thread's line when it has to end early.
  using Log = std::function<void(const std::string& line)>;

  // Binds `socketPath` (its parent folders are created; a stale socket file is replaced, one a
  // live server answers on is refused) and starts the threads, busy from the start when asked.
  // Null with a one-line reason on failure.
  [[nodiscard]] static std::unique_ptr<LinkListener> start(const std::string& socketPath,
                                                           int workers, bool busy, Serve serve,
                                                           Log log, std::string* error);
  ~LinkListener();  // stop()
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  // Stops accepting, ends the connections being served (their next send or receive fails),
  // waits for the workers and removes the socket file if it is still the one bound here.
  // Idempotent.
  void stop();

  // False with a reason when the socket cannot be bound again, or after stop().
  [[nodiscard]] bool setBusy(bool busy, std::string* error);
  bool busy() const;

 private:
  struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  LinkListener(std::string socketPath, Serve serve, Log log);
  void wake();
  void applyControl();
  void acceptLoop();
  void workLoop();
  void removeSocketFileIfOurs();

  const std::string socketPath_;
  const Serve serve_;
  const Log log_;

  // Owned by the accept thread once it runs.
  UniqueFd listenFd_;  // none while busy
  UniqueFd wakeFd_;
  SocketIdentity identity_;

  std::atomic<bool> stopping_{false};

  mutable std::mutex controlMutex_;  // guards the fields below up to controlError_
  std::condition_variable controlDone_;
  bool busy_ = false;
  bool wantBusy_ = false;
  uint64_t controlAsked_ = 0;
  uint64_t controlDoneSeq_ = 0;
  bool controlOk_ = true;
  std::string controlError_;

  std::mutex queueMutex_;  // guards queue_ (accepted connections waiting for a worker)
  std::condition_variable queueReady_;
  std::deque<UniqueFd> queue_;

  std::mutex activeMutex_;  // guards active_ (connections being served, owned by their workers)
  std::set<int> active_;

  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace aeside
