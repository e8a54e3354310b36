// Dispatch::once: one-time initialisation, e.g. the process-wide bump queue on first use.
//
//   static Dispatch::OnceFlag once;
//   Dispatch::once(once, [] { ... });
//
// The body runs exactly once per flag; callers that arrive while it runs wait for it, and every
// caller sees its effects when once() returns. The body must not throw and must not call once()
// on the same flag. Threads: any; the flag guards itself.
#pragma once

#include <mutex>
#include <utility>

namespace Dispatch {

using OnceFlag = std::once_flag;

template <class F>
void once(OnceFlag& flag, F&& body) {
  std::call_once(flag, std::forward<F>(body));
}

}  // namespace Dispatch
