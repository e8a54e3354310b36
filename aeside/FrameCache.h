// Rendered frames by (comp, frame index, revision). A frame is rendered once: a second request
// for a frame that is being rendered waits for that render instead of starting its own. Least
// recently used frames go when the cache is over its budget.
// Thread-safe: one lock guards the table; renders run outside it.
#pragma once

#include "SharedFrames.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace aeside {

struct FrameKey {
  std::string comp;
  int64_t index = 0;
  uint64_t revision = 0;
  bool operator<(const FrameKey& other) const {
    return std::tie(comp, index, revision) < std::tie(other.comp, other.index, other.revision);
  }
};

class FrameCache {
 public:
  // Makes a buffer of the given size, named with the given private name if it must be named.
  using Allocate = std::function<std::shared_ptr<FrameBuffer>(size_t bytes, std::string* error)>;
  using Render = std::function<bool(float* pixels, std::string* error)>;

  FrameCache(uint64_t budgetBytes, Allocate allocate);

  // The cached frame, or a new one rendered by `render` (then `rendered` is set). Null with the
  // render's reason when it failed.
  [[nodiscard]] std::shared_ptr<const FrameBuffer> get(const FrameKey& key, size_t bytes,
                                                       const Render& render, bool* rendered,
                                                       std::string* error);

  // Drops the frames of `comp` older than `revision`.
  void dropOlder(const std::string& comp, uint64_t revision);
  void clear();
  uint64_t bytesUsed() const;

 private:
  struct Slot {
    std::shared_ptr<FrameBuffer> frame;
    bool ready = false;
    bool failed = false;
    std::string error;
    uint64_t lastUse = 0;
  };
  void evictOver(const Slot* keep);

  const uint64_t budget_;
  const Allocate allocate_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<FrameKey, std::shared_ptr<Slot>> slots_;
  uint64_t used_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace aeside
