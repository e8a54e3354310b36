#include "ServiceProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace TarvelHost {
namespace {

// Room for the largest message and a few behind it in each direction.
constexpr int kSocketBuffer = 1 << 20;

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& added) {
  std::map<std::string, std::string> byName;
  auto put = [&](const std::string& entry) {
    const size_t equals = entry.find('=');
    byName[entry.substr(0, equals)] = entry;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) put(*e);
  for (const std::string& entry : added) put(entry);
  std::vector<std::string> merged;
  for (auto& [name, entry] : byName) merged.push_back(std::move(entry));
  return merged;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
  }
  return "ended with status " + std::to_string(status);
}

}  // namespace

StartedProcess startServiceProcess(const std::string& program,
                                   const std::vector<std::string>& environment,
                                   std::string* reason) {
  StartedProcess started;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *reason = std::string("no socket pair: ") + std::strerror(errno);
    return started;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  for (const int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }

  const std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto standard input clears close-on-exec on the copy; every other fd of ours stays
  // behind (they are all close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  // The host's standard output is its own (a render state, say): the service writes nothing
  // there, and whatever a library of its might print goes with the host's diagnostics.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The service starts with default signal handling, whatever this process ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    *reason = "cannot start " + program + ": " + std::strerror(failed);
    return started;
  }
  started.pid = pid;
  started.socket = std::move(ours);
  return started;
}

std::string collectServiceProcess(pid_t pid, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return describe(status);
    if (got < 0 && errno != EINTR) return std::string("lost: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("lost: ") + std::strerror(errno);
  }
  // It may have ended on its own just before the kill.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "was killed by the host";
  return describe(status);
}

}  // namespace TarvelHost
