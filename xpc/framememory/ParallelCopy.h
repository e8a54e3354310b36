// Copying a whole frame from one heap block to another.
#pragma once

#include <cstddef>

namespace Tarvel {

// Copies `bytes` from `source` to `destination`. Blocks of 16 MiB and more are split into
// page-aligned bands copied in parallel on the shared worker pool (Dispatch::apply), the caller
// taking part: the pages of a fresh block are faulted in by whichever thread touches them
// first, and on one thread that costs as much as the copy itself. Runs on the caller alone when
// no help is to be had. Never throws.
void copyFrameBytes(void* destination, const void* source, size_t bytes) noexcept;

}  // namespace Tarvel
