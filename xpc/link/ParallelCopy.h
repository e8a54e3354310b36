// Copying a large frame out of a shared-memory mapping.
#pragma once

#include <cstddef>

namespace Tarvel {

// Copies `bytes` from `source` to `destination`. Blocks of 16 MiB and more are split into
// page-aligned bands copied on up to four threads at once: the pages of a fresh mapping are
// faulted in by whichever thread touches them first, and on one thread that costs as much as
// the copy itself. Falls back to one thread when no thread can be started. Never throws.
void copyFrameBytes(void* destination, const void* source, size_t bytes) noexcept;

}  // namespace Tarvel
