// Dispatch::apply: one job split into iterations that run in parallel on the shared worker pool,
// as dispatch_apply does. The caller takes part, so the job finishes even when every worker is
// busy (a watch tick blocked on a socket) or no worker can be started: at worst the caller runs
// every iteration itself.
//
// Threads: called from any thread, also from a pool worker; `body` runs on the caller and on up
// to `width - 1` workers at once, each iteration exactly once.
#pragma once

#include <tarvel/dispatch/DispatchWorkerPool.h>

#include <cstddef>
#include <functional>

namespace Dispatch {

// Runs body(i) for every i in [0, iterations), at most `width` at a time (0: one per active
// processor), and returns when all have run. `body` must not throw. Never throws itself: when no
// help can be posted the caller runs the iterations alone.
void apply(std::size_t iterations, const std::function<void(std::size_t)>& body, unsigned width = 0,
           WorkerPool& pool = WorkerPool::shared()) noexcept;

}  // namespace Dispatch
