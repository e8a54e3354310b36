// Frame buffers that live in shared memory, and the names under which clients receive them.
//
// A FrameBuffer is an unnamed file on /dev/shm (O_TMPFILE), mapped once into the server. The
// first time it is shared it gets a private name of its own (its anchor): a file that has been
// linked once and lost all its names again cannot be linked any more, and the client removes
// the name it receives. The anchor goes with the buffer. Where unnamed files are not available
// the buffer is a named object under its private name from the start. Handing a frame to a client
// makes a new hard link to that file under a fresh name: the client maps pages that are already
// resident, and nothing is copied. When linking fails the name gets a fresh object and a copy.
#pragma once

#include <tarvel/fd/UniqueFd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aeside {

// One rendered frame. Written once by the thread that renders it, then only read.
class FrameBuffer {
 public:
  // `fallbackName`: the private name used when no unnamed file can be made.
  [[nodiscard]] static std::shared_ptr<FrameBuffer> create(size_t bytes,
                                                           const std::string& fallbackName,
                                                           std::string* error);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  float* pixels() const { return static_cast<float*>(data_); }
  std::span<const std::byte> contents() const {
    return {static_cast<const std::byte*>(data_), bytes_};
  }
  size_t bytes() const { return bytes_; }
  int fd() const { return fd_.get(); }  // -1 for plain memory

  // The path in /dev/shm that new links are made from, giving the buffer its private name
  // `anchor` first if it has none. Empty with a reason when it cannot have one.
  [[nodiscard]] std::string linkSource(const std::function<std::string()>& anchor,
                                       std::string* error) const;

 private:
  FrameBuffer() = default;
  void* data_ = nullptr;
  size_t bytes_ = 0;
  UniqueFd fd_;
  mutable std::mutex nameMutex_;  // guards name_
  mutable std::string name_;      // the private name, once it has one
};

// The names handed out to clients. A client removes the name it receives; names left behind
// (a client that never opened its object) are removed after a minute and when the server
// stops. Thread-safe (one lock around the list of names).
class SharedNames {
 public:
  // Names handed out begin with `prefix`; the buffers' own private names with `anchorPrefix`.
  // Both say whose they are (ShmOwner.h), so that a stand-in that was killed can have them
  // removed by the next one (StaleFrames.h).
  SharedNames(std::string prefix, std::string anchorPrefix);
  ~SharedNames();  // removeAll()

  enum class Oddity { None, TooSmall, ForeignOwner };

  // A new name whose object holds the frame (Oddity::None), one byte less of it (TooSmall), or
  // its size in zeros owned by another user (ForeignOwner). `nameLength` > 0 pads the name to
  // that many bytes. Empty with a reason on failure.
  [[nodiscard]] std::optional<std::string> share(const FrameBuffer& frame, Oddity oddity,
                                                 size_t nameLength, std::string* error);

  void removeAll();
  const std::string& prefix() const { return prefix_; }
  // A fresh private name for a frame buffer.
  std::string anchorName();

 private:
  std::string nextName(size_t nameLength);
  void remember(const std::string& name);

  const std::string prefix_;
  const std::string anchorPrefix_;
  std::mutex mutex_;  // guards counter_, anchors_, names_
  uint64_t counter_ = 0;
  uint64_t anchors_ = 0;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> names_;
};

}  // namespace aeside
