// HostThread: one thread that runs posted tasks one at a time, in the order they were posted.
// The host model runs the effect's host-thread calls (creation, parameter changes) on one, and
// each clip's analysis pass on another.
//
// Threads: any thread posts; tasks run on the owned thread. mutex_ guards tasks_, busy_ and
// stopping_. Destruction runs every task posted before it, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace TarvelHost {

class HostThread {
 public:
  explicit HostThread(std::string name);
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Queues `task`; ignored once the thread is stopping. A task that throws is logged and the
  // thread goes on.
  void post(std::function<void()> task);
  // Runs `task` on the thread and waits for it; on the thread itself it runs at once.
  void runSync(const std::function<void()>& task);
  // Waits until no task is queued or running (returns at once on the thread itself).
  void drain();
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace TarvelHost
