#include "HostThread.h"

#include <tarvel/log/SystemLog.h>

#include <exception>
#include <future>

namespace TarvelHost {

HostThread::HostThread(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

HostThread::~HostThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (isCurrent()) {
      // A task dropped the last owner of its own thread. The host model never does this (it
      // ends its threads from outside); joining here would wait forever, so let it go.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void HostThread::post(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HostThread::runSync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void HostThread::drain() {
  if (isCurrent()) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return tasks_.empty() && !busy_; });
}

void HostThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // stopping, and everything posted before has run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Log::systemLog("TARVELFCP host: task on %s threw: %s", name_.c_str(), e.what());
    } catch (...) {
      Log::systemLog("TARVELFCP host: task on %s threw", name_.c_str());
    }
    task = nullptr;  // release what the task held before the thread counts as idle
    lock.lock();
    busy_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace TarvelHost
