// The host-focus test: whether Final Cut Pro (or Motion) owns the frontmost ordinary window.
// The bump holds refreshes back while the host is in the background, and the watch releases a
// held refresh once it is in front again.
#pragma once

// True when the application owning the frontmost window at layer 0 is Final Cut Pro or Motion
// (its bundle identifier begins with "com.apple.FinalCut" or "com.apple.motionapp"), and
// whenever that cannot be told: no window list, no ordinary window, an owner without a bundle
// identifier. The answer is kept for a quarter of a second, so the window server is asked at
// most four times a second for the whole process; while the same process stays in front its
// bundle identifier is not looked up again.
//
// Threads: any. The focus lock, a lock of its own, is held for the whole call (the window
// list query and the lookup included), so callers waiting behind a check find the answer fresh.
bool TarvelHostInFront();
