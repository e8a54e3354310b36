#include "StopOnSignal.h"

#include <pthread.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <thread>

namespace TarvelHostTool::StopOnSignal {
namespace {

struct Undos {
  std::mutex mutex;
  std::map<uint64_t, std::function<void()>> byNumber;
  uint64_t next = 1;
};

// Never destroyed: the waiting thread may use it while the process exits.
Undos& undos() {
  static auto* u = new Undos;
  return *u;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void waitForStop(sigset_t set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  {
    std::lock_guard lock(undos().mutex);
    // Newest first: what was made last may stand on what was made before it.
    for (auto it = undos().byNumber.rbegin(); it != undos().byNumber.rend(); ++it) it->second();
    undos().byNumber.clear();
  }
  // Ends as the signal ends a process, so that whoever waits for this one sees why.
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  for (;;) pause();
}

}  // namespace

void install() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] { waitForStop(set); }).detach();
}

uint64_t add(std::function<void()> undo) {
  std::lock_guard lock(undos().mutex);
  const uint64_t number = undos().next++;
  undos().byNumber[number] = std::move(undo);
  return number;
}

void remove(uint64_t number) {
  std::lock_guard lock(undos().mutex);
  undos().byNumber.erase(number);
}

}  // namespace TarvelHostTool::StopOnSignal
