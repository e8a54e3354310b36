#include "FxPrincipal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, FxEffectFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Waits until standard input reaches its end (or fails) or one of the end signals arrives.
void waitForHostToEnd() {
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &endSignals, &previous);
  const int signalFd = signalfd(-1, &endSignals, SFD_CLOEXEC);

  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const nfds_t count = signalFd >= 0 ? 2 : 1;
    if (!inputOpen) fds[0].fd = -1;  // poll skips it
    if (!inputOpen && signalFd < 0) break;
    const int ready = poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signalFd >= 0 && (fds[1].revents & POLLIN)) break;
    if (inputOpen && fds[0].revents != 0) {
      if (fds[0].revents & POLLNVAL) {
        inputOpen = false;  // no standard input: only a signal ends the service
        continue;
      }
      char discard[4096];
      const ssize_t got = read(STDIN_FILENO, discard, sizeof discard);
      if (got == 0) break;
      if (got < 0 && errno != EINTR && errno != EAGAIN) break;
    }
  }
  if (signalFd >= 0) close(signalFd);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool FxPrincipal::registerEffectClass(std::string className, FxEffectFactory factory) {
  if (!factory) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.factories.emplace(std::move(className), std::move(factory)).second;
}

FxEffectFactory FxPrincipal::effectFactory(std::string_view className) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.factories.find(className);
  return it != r.factories.end() ? it->second : FxEffectFactory{};
}

std::vector<std::string> FxPrincipal::effectClassNames() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& [name, factory] : r.factories) names.push_back(name);
  return names;
}

void FxPrincipal::startServicePrincipal() { waitForHostToEnd(); }
