// The window server stand-in: what is on screen, and which applications run. The host stand-in
// fills it (its own window in front, another application's, or none); the service only reads
// it, through CGWindowListCopyWindowInfo and NSRunningApplication.
//
// Two ways to tell the service, so that it sees the same screen in the host's process and in a
// process of its own:
//  - publish(): the screen of this process, for a host and service in one process;
//  - writeScreenFile(): a file that a service started with TARVEL_WINDOW_SERVER naming it reads
//    (replaced whole by a rename, so a reader never sees half a screen).
// A screen published in the process wins; with neither, there is no window list.
//
// Threads: any; every call is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WindowServer {

struct Window {
  std::int64_t layer = 0;  // 0: an ordinary application window
  pid_t ownerPID = 0;
};

struct Application {
  pid_t pid = 0;
  std::optional<std::string> bundleIdentifier;  // absent: an application without one
};

struct Screen {
  std::vector<Window> windows;  // front to back
  std::vector<Application> applications;
};

// The environment variable that names a screen file for a service in its own process.
inline constexpr const char* kScreenFileVariable = "TARVEL_WINDOW_SERVER";

// From now on this process sees `screen`; absent: the window server gives no list.
void publish(std::optional<Screen> screen);
// Forgets the published screen: the process reads the screen file again, if it has one.
void unpublish();

// Writes `screen` (absent: no list) to `path` for another process. False when it cannot.
bool writeScreenFile(const std::string& path, const std::optional<Screen>& screen);
// The screen this process sees now: the published one, else the screen file's, else absent.
std::optional<Screen> currentScreen();

// How many window lists this process has asked for (for tests of how often the service asks).
std::uint64_t windowListQueries();

}  // namespace WindowServer
