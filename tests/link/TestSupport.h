// Small helpers for the link tests: environment variables, temporary folders, and a bare
// socket that refuses, or answers once with fixed bytes.
#pragma once

#include <string>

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

namespace TempDir {
// A new empty folder with a short path under /tmp (socket paths must stay under 104 bytes).
std::string make(const char* stem);
}

// A Unix-domain socket bound at `path`. Until listen() it refuses connections while the
// socket file exists, as After Effects does while it cannot take one.
class TestSocket {
 public:
  explicit TestSocket(std::string path);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool bound() const { return bound_; }
  void listen();
  // Accepts one connection, reads the request header and its payload, sends `reply`, closes.
  // Returns the request bytes received.
  std::string answerOnce(const std::string& reply);

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};
