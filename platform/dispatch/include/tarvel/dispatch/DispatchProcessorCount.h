// How many processors this process may run on: the one count that sizes every pool and every
// banded job of the process (the dispatch workers, frame copies, colour bands).
#pragma once

namespace Dispatch {

// The processors in this process's affinity mask (a container or taskset may allow fewer than
// the machine has), at least 1. Read once, on first use.
unsigned activeProcessorCount() noexcept;

}  // namespace Dispatch
