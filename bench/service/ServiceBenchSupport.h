// What the service benchmarks share: failing loudly, thread counts and names of a process,
// percentiles, the host's log lines kept for a failure's reason, and a fixed set of worker
// threads that play the host's render threads.
#pragma once

#include <tarvel/log/SystemLog.h>

#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ServiceBench {

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "bench_service: %s\n", why.c_str());
  std::exit(1);
}

// Threads of process `pid` (this one for 0) now, from /proc/<pid>/task; -1 when unreadable.
inline long threadCount(pid_t pid = 0) {
  const std::string folder =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Minor page faults of process `pid` so far (field 10 of /proc/<pid>/stat); -1 when unreadable.
inline long long minorFaults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  // The name (field 2) may hold spaces: count fields after its closing parenthesis.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 10 && rest >> field; ++i) {
  }
  long long faults = -1;
  rest >> faults;
  return faults;
}

// The threads of process `pid` (this one for 0) by name ("comm"), as "N name" items joined by
// commas, most first; unnamed threads carry their program's name.
inline std::string threadNames(pid_t pid = 0) {
  const std::string folder =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::map<std::string, int> byName;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++byName[name];
  }
  std::vector<std::pair<int, std::string>> ordered;
  for (const auto& [name, count] : byName) ordered.emplace_back(count, name);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& [count, name] : ordered) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + name;
  }
  return text;
}

// The value below which a fraction `q` of `sorted` lies (nearest rank).
inline double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t rank = size_t(q * double(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Keeps the host's own lines ("TARVELFCP host: ..."): the service's fate, should a run fail.
// The effect's lines are dropped; a run of a thousand watches says a great deal.
class HostLines {
 public:
  HostLines() {
    Log::setSyslogEnabled(false);
    Log::setSink([this](std::string_view line) {
      if (line.find("TARVELFCP host:") != 0) return;
      std::lock_guard lock(mutex_);
      last_ = std::string(line);
    });
  }
  ~HostLines() { Log::setSink({}); }
  HostLines(const HostLines&) = delete;
  HostLines& operator=(const HostLines&) = delete;

  std::string last() const {
    std::lock_guard lock(mutex_);
    return last_.empty() ? "(the host logged nothing)" : last_;
  }

 private:
  mutable std::mutex mutex_;
  std::string last_;
};

// `count` threads that stay for the benchmark's life, as a host's render threads do; run()
// hands each its index and returns when all are done. One caller at a time.
class WorkerThreads {
 public:
  explicit WorkerThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~WorkerThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  void run(std::function<void(unsigned)> work) {
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    pending_ = unsigned(threads_.size());
    ++round_;
    wake_.notify_all();
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void loop(unsigned index) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      const auto work = work_;
      lock.unlock();
      work(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void(unsigned)> work_;
  unsigned pending_ = 0;
  uint64_t round_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ServiceBench
