// A pool of pixel buffers of one size and format. Buffers come back to the pool when their
// last reference goes and are handed out again (same memory, contents as left), so a writer
// that takes one buffer per frame allocates only as many as it holds at once.
//
// Threads: any thread may take buffers and drop them; the free list is guarded by a mutex. A
// buffer dropped after its pool is gone is simply freed.
#pragma once

#include <tarvel/surface/CVPixelBuffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct CVPixelBufferPoolAttributes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  OSType pixelFormat = 0;
};

class CVPixelBufferPool {
 public:
  // Null when the attributes describe no valid buffer (unknown format, zero or too large size).
  static std::shared_ptr<CVPixelBufferPool> create(const CVPixelBufferPoolAttributes& attributes);
  ~CVPixelBufferPool();
  CVPixelBufferPool(const CVPixelBufferPool&) = delete;
  CVPixelBufferPool& operator=(const CVPixelBufferPool&) = delete;

  // A free buffer of the pool's size and format, recycled or new. Writes *out only on success.
  [[nodiscard]] CVReturn createPixelBuffer(std::shared_ptr<CVPixelBuffer>* out);
  const CVPixelBufferPoolAttributes& pixelBufferAttributes() const { return attributes_; }

  // Buffers waiting in the pool to be handed out again.
  std::size_t freeBufferCount() const;
  // Frees the waiting buffers; buffers in use come back as usual.
  void flush();

 private:
  struct State;
  explicit CVPixelBufferPool(const CVPixelBufferPoolAttributes& attributes);

  CVPixelBufferPoolAttributes attributes_;
  std::shared_ptr<State> state_;
};
