// The window server's list of on-screen windows, front to back, as the service sees it. What
// is on screen is whatever the window server stand-in (WindowServer.h) was last told.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

using CGWindowListOption = std::uint32_t;
using CGWindowID = std::uint32_t;

inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 1u << 4;
inline constexpr CGWindowID kCGNullWindowID = 0;

// One window's entries; a missing entry is absent (callers read it as 0).
struct CGWindowInfo {
  std::optional<std::int64_t> kCGWindowLayer;     // 0: an ordinary application window
  std::optional<std::int64_t> kCGWindowOwnerPID;  // the process that owns the window
};

using CGWindowInfoList = std::vector<CGWindowInfo>;

// The on-screen windows, front to back; absent when the window server gives no list. Only
// kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements relative to
// kCGNullWindowID is offered (the only query the service makes); any other answers absent.
std::optional<CGWindowInfoList> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                           CGWindowID relativeToWindow);
