// What the memory benchmarks share: memory figures from /proc, and the After Effects stand-in in
// a child process of its own, so that its frames do not count in the measuring process's peak.
#pragma once

#include <tarvel/aeside/LinkServer.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace MemoryBench {

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/self/status or /proc/meminfo ("VmHWM", "MemAvailable") in bytes.
inline uint64_t procBytes(const char* file, const char* field) {
  std::ifstream status(file);
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
  }
  fail(std::string("no ") + field + " in " + file);
}

// Starts the stand-in in a child process serving `projectFile` on `socketPath`, frames inline
// and its frame cache `cacheBytes` large; returns once it listens. The child ends when `stop`
// (the write end kept here) is closed.
inline pid_t startServer(const std::string& socketPath, const std::string& projectFile,
                         uint64_t cacheBytes, int* stop) {
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) fail("no pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("no fork");
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    aeside::ServerOptions options;
    options.socketPath = socketPath;
    options.projectPath = projectFile;
    options.watchInterval = std::chrono::milliseconds(0);
    options.shm = aeside::ShmPolicy::Never;
    options.cacheBytes = cacheBytes;
    std::string error;
    auto server = aeside::LinkServer::start(options, &error);
    if (!server) {
      std::fprintf(stderr, "bench: the stand-in did not start: %s\n", error.c_str());
      ::_exit(1);
    }
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    char none;
    while (::read(hold[0], &none, 1) > 0) {
    }
    server.reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) fail("the stand-in did not start");
  ::close(ready[0]);
  *stop = hold[1];
  return child;
}

}  // namespace MemoryBench
