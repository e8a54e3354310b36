// The TarvelFCP program: main hands the process to the principal, which serves until the host
// ends the service.
#include <tarvel/testing/BuiltPrograms.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

struct Service {
  pid_t pid = -1;
  int input = -1;  // the host's end of the service's standard input
};

Service start() {
  const std::string path = Tarvel::Testing::builtProgram("TarvelFCP");
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  Service s;
  if (posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  s.input = fds[1];
  return s;
}

// The exit status, or -1 when the service is still running after a few seconds (it is then
// killed).
int waitForExit(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ServiceProgramTest, RunsUntilTheHostClosesItsConnection) {
  Service s = start();
  ASSERT_GT(s.pid, 0);
  // Alive while the host holds the connection open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status = 0;
  EXPECT_EQ(0, waitpid(s.pid, &status, WNOHANG));
  close(s.input);
  EXPECT_EQ(0, waitForExit(s.pid));
}

// Whether the process has its own SIGTERM handler in place (bit 15 of SigCgt in its status).
bool catchesTerminate(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

TEST(ServiceProgramTest, EndsCleanlyOnTerminate) {
  Service s = start();
  ASSERT_GT(s.pid, 0);
  // Signal only once the service is serving: a signal before that would end it the default way.
  // (A service starting under a sanitizer on a loaded machine can take seconds.)
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return catchesTerminate(s.pid); }));
  kill(s.pid, SIGTERM);
  EXPECT_EQ(0, waitForExit(s.pid));
  close(s.input);
}

}  // namespace
