/*
 * Answers a window list query from the current screen, copying each window's layer and owner
 * process in the screen's order.
 */
#include <tarvel/windows/CGWindowList.h>
#include <tarvel/windows/WindowServer.h>

namespace WindowServer::detail {
void countWindowListQuery();
}  // namespace WindowServer::detail

std::optional<CGWindowInfoList> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                           CGWindowID relativeToWindow) {
  // Counted before the checks, so refused queries count too.
  WindowServer::detail::countWindowListQuery();
  constexpr CGWindowListOption kOffered =
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;
  if (option != kOffered || relativeToWindow != kCGNullWindowID) return std::nullopt;
  const std::optional<WindowServer::Screen> screen = WindowServer::currentScreen();
  // No screen gives nullopt, while a screen without windows gives an empty list.
  if (!screen) return std::nullopt;
  CGWindowInfoList list;
  list.reserve(screen->windows.size());
  for (const WindowServer::Window& window : screen->windows) {
    list.push_back({window.layer, window.ownerPID});
  }
  return list;
}
