// An fd with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

// Uses -1 for no descriptor. A move hands the number over and leaves -1 behind, so the moved-from
// object closes nothing.
class FxUniqueFd {
 public:
  FxUniqueFd() = default;
  explicit FxUniqueFd(int fd) : fd_(fd) {}
  ~FxUniqueFd() { reset(); }
  FxUniqueFd(FxUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FxUniqueFd& operator=(FxUniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FxUniqueFd(const FxUniqueFd&) = delete;
  FxUniqueFd& operator=(const FxUniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the fd up without closing it: closing it becomes the caller's job.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
