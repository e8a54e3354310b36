/*
 * Tells whether the host owns the frontmost ordinary window; the bump holds a refresh back while
 * it does not. One answer serves all callers for a quarter of a second. Whatever cannot be
 * determined (no window list, no such window, an unknown application) counts as in front, so
 * missing information does not hold a refresh.
 */
#include <tarvel/watch/TarvelHostFocus.h>

#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/windows/CGWindowList.h>
#include <tarvel/windows/NSRunningApplication.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr double kFocusCacheSeconds = 0.25;

bool namesTheHost(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return true;
  const std::string_view identifier = *bundleIdentifier;
  return identifier.starts_with("com.apple.FinalCut") ||
         identifier.starts_with("com.apple.motionapp");
}

}  // namespace

bool TarvelHostInFront() {
  // The focus cache, for the whole process, under the focus lock.
  static std::mutex* const focusLock = new std::mutex;  // outlives every thread that asks
  static bool front = true;
  static double checkedAt = 0;
  static int32_t lastOwner = 0;
  static bool lastOwnerIsHost = true;

  std::lock_guard lock(*focusLock);
  const double now = TarvelAbsoluteTime();
  if (now - checkedAt < kFocusCacheSeconds) return front;
  // Stamped before the query, so the fallback answer of a failed one is kept just as long.
  checkedAt = now;
  front = true;

  const std::optional<CGWindowInfoList> windows = CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
  if (!windows) return front;
  for (const CGWindowInfo& window : *windows) {
    // The list runs front to back: the first window on layer 0 decides, and those on other layers,
    // such as the menu bar, are passed over.
    if (window.kCGWindowLayer.value_or(0) != 0) continue;
    const auto pid = static_cast<int32_t>(window.kCGWindowOwnerPID.value_or(0));
    // The application is looked up again only when the owner differs from the last one seen.
    if (pid != lastOwner) {
      const std::shared_ptr<NSRunningApplication> application =
          NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
      lastOwnerIsHost = application == nullptr || namesTheHost(application->bundleIdentifier());
      lastOwner = pid;
    }
    front = lastOwnerIsHost;
    break;
  }
  return front;
}
