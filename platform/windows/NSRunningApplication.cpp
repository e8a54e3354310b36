/*
 * Looks up a process identifier among the current screen's applications, not among the system's
 * real processes.
 */
#include <tarvel/windows/NSRunningApplication.h>
#include <tarvel/windows/WindowServer.h>

std::shared_ptr<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(
    pid_t pid) {
  const std::optional<WindowServer::Screen> screen = WindowServer::currentScreen();
  if (!screen) return nullptr;
  for (const WindowServer::Application& application : screen->applications) {
    // The first match wins if a pid is listed twice.
    if (application.pid == pid) {
      return std::make_shared<NSRunningApplication>(pid, application.bundleIdentifier);
    }
  }
  return nullptr;
}
