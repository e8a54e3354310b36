// Frame-sized heap blocks without page faults.
//
// glibc serves every block above 32 MiB with fresh pages from the kernel and returns them at
// free, so each 132 MB frame of a 4K fetch would first be faulted in and zeroed page by page,
// which costs several times the copy itself. Called once at process start, before any thread
// is made, this keeps large blocks on the heap (one arena for all threads, no mmap, no trim):
// a frame freed after it was drawn is handed out again, warm, for the next fetch.
// The price is that the heap keeps the memory of the largest frames seen until the process
// ends, which a render service wants anyway.
#pragma once

namespace Tarvel::Sys {

// Idempotent; returns false when the allocator refused a setting.
bool retainFrameMemory();

}  // namespace Tarvel::Sys
