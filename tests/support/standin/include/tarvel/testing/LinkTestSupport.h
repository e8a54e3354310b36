// Small helpers for the link tests and the suites that run against the stand-in: environment
// variables, a bare socket that refuses, answers once with fixed bytes, or keeps its listen queue
// full, a watchdog for operations that must not wait, and a process with a name of the test's
// choosing.
#pragma once

#include <sys/types.h>
#include <tarvel/link/TarvelLinkBlock.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// For std::unique_ptr over what the link client hands out from malloc (frames, texts).
using FreeDeleter = TarvelLinkFree;

// Sets (or, with null, unsets) an environment variable and restores it when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// A Unix-domain socket bound at `path`. Until listen() it refuses connections while the
// socket file exists, as After Effects does while it cannot take one.
class TestSocket {
 public:
  explicit TestSocket(std::string path);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool bound() const { return bound_; }
  void listen(int backlog = 8);
  // Accepts one connection, reads the request header and its payload, sends `reply`, closes.
  // Returns the request bytes received.
  std::string answerOnce(const std::string& reply);

  // Fills the listen queue, as a stopped or hung After Effects leaves it: connects until the
  // kernel turns a connection away (how many it takes depends on the backlog and the kernel)
  // and keeps them waiting, unaccepted. False when the queue never filled.
  [[nodiscard]] bool fillQueue();
  // Accepts and closes the connections fillQueue() left, making room for as many.
  void drainQueue();
  // Stops listening (the file stays): a connect still waiting for room is refused, one waiting
  // in the queue is reset.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> waiting_;  // the client ends of the connections fillQueue() left
};

// Runs `operation` on a thread of its own and waits for it up to the tests' fault deadline,
// which only a hang reaches. On a hang it calls `release` (which must unblock the operation,
// e.g. by draining a listen queue) so that the thread can be joined, and returns false.
[[nodiscard]] bool endsWithoutHanging(const std::function<void()>& operation,
                                      const std::function<void()>& release);

// A child process that names itself `name` (as the system reports process names) and waits
// until it is killed. It keeps none of the parent's descriptors open: a listening socket it
// held would go on accepting connections after the server closed its own.
class NamedProcess {
 public:
  explicit NamedProcess(const char* name);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};
