// What the editor's screen shows, as far as the effect can tell: which application owns the
// frontmost ordinary window. The host is "com.apple.FinalCut" running as this process; every
// other application the host has brought to the front runs as a process id of its own (one per
// bundle identifier, and one for an application without any), stable for the host's life and
// never this process's. A system status window (not an ordinary one) stays in front of all.
// Plain values.
#pragma once

#include <tarvel/windows/WindowServer.h>

#include <optional>
#include <string>

namespace TarvelHost {

// The host's own bundle identifier.
inline constexpr const char* kHostBundleIdentifier = "com.apple.FinalCut";
// The owner of the status window, always on screen above the ordinary windows.
inline constexpr const char* kStatusBundleIdentifier = "com.apple.systemuiserver";
// The status window's layer: not 0, so it is no ordinary window.
inline constexpr std::int64_t kStatusWindowLayer = 25;

struct FrontApplication {
  enum class Kind {
    Host,      // the host's own window is in front
    Other,     // another application's window is in front of the host's
    NoWindow,  // no ordinary window on screen at all
  };
  Kind kind = Kind::Host;
  // Other: the application's bundle identifier; absent for one without any.
  std::optional<std::string> bundleIdentifier;

  static FrontApplication host() { return {}; }
  static FrontApplication noWindow() { return {Kind::NoWindow, std::nullopt}; }
  static FrontApplication application(std::optional<std::string> bundleIdentifier) {
    return {Kind::Other, std::move(bundleIdentifier)};
  }
  bool operator==(const FrontApplication&) const = default;
};

}  // namespace TarvelHost
