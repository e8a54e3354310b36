/*
 * Keeps a process-wide map from class names to effect factories and holds the process in service
 * until its input ends. Registration and lookup take the same mutex, and lookups return copies, so
 * a factory is called without the lock held.
 */
#include <tarvel/fxplug/FxPrincipal.h>

#include "service/FxEndSignals.h"
#include "service/FxServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparison lets effectFactory() search by string_view without building a
  // string.
  std::map<std::string, FxEffectFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Waits until standard input reaches its end (or fails) or one of the end signals arrives.
void waitForInputToEnd() {
  const FxEndSignals signals;
  bool inputOpen = true;
  for (;;) {
    // poll ignores a negative descriptor and reports no events for it, so a source that is gone
    // simply drops out.
    pollfd fds[2] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // With neither source left, poll without a timeout would block forever.
    if (!inputOpen && signals.fd() < 0) break;
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (inputOpen && fds[0].revents != 0) {
      if (fds[0].revents & POLLNVAL) {
        inputOpen = false;  // no standard input: only a signal ends the service
        continue;
      }
      // Input is read and thrown away, otherwise poll would return at once for the same bytes. A
      // hang-up also lands here and ends the loop when read gives 0.
      char discard[4096];
      const ssize_t got = read(STDIN_FILENO, discard, sizeof discard);
      if (got == 0) break;
      if (got < 0 && errno != EINTR && errno != EAGAIN) break;
    }
  }
}

}  // namespace

bool FxPrincipal::registerEffectClass(std::string className, FxEffectFactory factory) {
  if (!factory) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // emplace keeps the existing entry, so registering a name twice returns false and the first
  // factory stays.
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

void FxPrincipal::startServicePrincipal() {
  if (fxStandardInputIsHostChannel()) {
    fxServeHostOnStandardInput();
  } else {
    waitForInputToEnd();
  }
}
