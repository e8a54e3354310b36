// The running-application registry: which application a process is, as the window server
// stand-in (WindowServer.h) was last told.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

class NSRunningApplication {
 public:
  // The application running as `pid`; null when no application runs as it.
  static std::shared_ptr<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

  explicit NSRunningApplication(pid_t pid, std::optional<std::string> bundleIdentifier)
      : processIdentifier_(pid), bundleIdentifier_(std::move(bundleIdentifier)) {}

  pid_t processIdentifier() const { return processIdentifier_; }
  // Absent for an application without one.
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

 private:
  pid_t processIdentifier_;
  std::optional<std::string> bundleIdentifier_;
};
