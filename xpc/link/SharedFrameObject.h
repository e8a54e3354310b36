// The shared-memory object of a frame reply, opened and checked once for both ways of taking
// its pixels: ShmMapping maps it, the frame fetch reads it.
#pragma once

#include <tarvel/fd/UniqueFd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace Tarvel {

// Opens the object `name` (1 to 31 bytes, beginning with "/") read-only and without blocking
// (a FIFO of that name would otherwise wait for a writer), removes its name at once whatever
// follows, and accepts it only as a regular file of this process's effective user that holds
// at least `size` bytes, `size` not 0. Empty on every failure.
UniqueFd openSharedFrameObject(std::string_view name, uint64_t size) noexcept;

// Reads `destination.size()` bytes from the start of `object` into `destination`, in parallel
// page-aligned bands on the shared worker pool. The object's size is read as it is now, not as
// it was checked: one truncated since (by a server that recycles its objects) gives a short
// read and false, where a mapping of it would raise SIGBUS.
[[nodiscard]] bool readSharedFrame(int object, std::span<std::byte> destination) noexcept;

}  // namespace Tarvel
