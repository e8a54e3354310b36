// Frame buffers that live in shared memory, and the names under which clients receive them.
//
// A FrameBuffer is an unnamed file on /dev/shm (O_TMPFILE), mapped once into the server; where
// unnamed files are not available it is a named object under a private name, removed with the
// buffer. Nothing is left in /dev/shm by a buffer, not even when the server is killed. Handing a frame to a client makes a new hard
// link to that file under a fresh name: the client maps pages that are already resident, and
// nothing is copied. When linking fails the name gets a fresh object and a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace aeside {

// One rendered frame. Written once by the thread that renders it, then only read.
class FrameBuffer {
 public:
  // `fallbackName`: the private name used when no unnamed file can be made.
  static std::shared_ptr<FrameBuffer> create(size_t bytes, const std::string& fallbackName,
                                             std::string* error);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  float* pixels() const { return static_cast<float*>(data_); }
  const void* data() const { return data_; }
  size_t bytes() const { return bytes_; }
  int fd() const { return fd_; }                          // -1 for plain memory
  const std::string& name() const { return name_; }       // empty for an unnamed file

 private:
  FrameBuffer() = default;
  void* data_ = nullptr;
  size_t bytes_ = 0;
  int fd_ = -1;
  std::string name_;
};

// The names handed out to clients. A client removes the name it receives; names left behind
// (a client that never opened its object) are removed after a minute and when the server
// stops. Thread-safe (one lock around the list of names).
class SharedNames {
 public:
  explicit SharedNames(std::string prefix);
  ~SharedNames();  // removeAll()

  enum class Oddity { None, TooSmall, ForeignOwner };

  // A new name whose object holds the frame (Oddity::None), one byte less of it (TooSmall), or
  // its size in zeros owned by another user (ForeignOwner). `nameLength` > 0 pads the name to
  // that many bytes. Empty with a reason on failure.
  std::optional<std::string> share(const FrameBuffer& frame, Oddity oddity, size_t nameLength,
                                   std::string* error);

  void removeAll();
  const std::string& prefix() const { return prefix_; }

 private:
  std::string nextName(size_t nameLength);
  void remember(const std::string& name);

  const std::string prefix_;
  std::mutex mutex_;
  uint64_t counter_ = 0;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> names_;
};

}  // namespace aeside
