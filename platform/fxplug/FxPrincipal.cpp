#include <tarvel/fxplug/FxPrincipal.h>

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
  std::map<std::string, FxEffectFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The write end of the pipe the end signals are reported through (any thread may take them).
int gSignalPipe = -1;

void onEndSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (gSignalPipe >= 0) (void)!write(gSignalPipe, &byte, 1);
  errno = saved;
}

// Waits until standard input reaches its end (or fails) or one of the end signals arrives.
void waitForHostToEnd() {
  int signalPipe[2];
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
  gSignalPipe = signalPipe[1];
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previousTerm {};
  struct sigaction previousInt {};
  if (signalPipe[0] >= 0) {
    sigaction(SIGTERM, &action, &previousTerm);
    sigaction(SIGINT, &action, &previousInt);
  }

  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    if (!inputOpen && signalPipe[0] < 0) break;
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
      char discard[4096];
      const ssize_t got = read(STDIN_FILENO, discard, sizeof discard);
      if (got == 0) break;
      if (got < 0 && errno != EINTR && errno != EAGAIN) break;
    }
  }
  if (signalPipe[0] >= 0) {
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGINT, &previousInt, nullptr);
    gSignalPipe = -1;
    close(signalPipe[0]);
    close(signalPipe[1]);
  }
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
