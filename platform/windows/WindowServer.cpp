/*
 * Supplies the screen that window and application queries see. A screen set with publish takes
 * precedence; otherwise currentScreen reads the JSON file named by an environment variable, anew
 * on each call. writeScreenFile produces that same format, so one process can describe the screen
 * for another. The published state is shared by all threads under one mutex, and the query counter
 * is a separate atomic.
 */
#include <tarvel/windows/WindowServer.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace WindowServer {
namespace {

struct Published {
  std::mutex mutex;
  // Kept apart from screen because publishing nullopt is meaningful: currentScreen then returns
  // nullopt without looking at the file.
  bool published = false;
  std::optional<Screen> screen;
};

Published& published() {
  static Published* const state = new Published;  // outlives every thread that asks
  return *state;
}

nlohmann::json toJSON(const std::optional<Screen>& screen) {
  // JSON null reads back as nullopt, since readScreenFile accepts only an object.
  if (!screen) return nullptr;
  nlohmann::json windows = nlohmann::json::array();
  for (const Window& window : screen->windows) {
    windows.push_back({{"layer", window.layer}, {"pid", window.ownerPID}});
  }
  nlohmann::json applications = nlohmann::json::array();
  for (const Application& application : screen->applications) {
    nlohmann::json entry{{"pid", application.pid}};
    entry["bundle"] = application.bundleIdentifier ? nlohmann::json(*application.bundleIdentifier)
                                                   : nlohmann::json(nullptr);
    applications.push_back(std::move(entry));
  }
  return {{"windows", std::move(windows)}, {"applications", std::move(applications)}};
}

// A file that cannot be read or understood gives no list, as a window server that does not
// answer does.
std::optional<Screen> readScreenFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which fails the object test
  // below.
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  Screen screen;
  const auto windows = document.find("windows");
  // A missing or mistyped array leaves that list empty but still yields a screen: {} is a screen
  // with no windows and no applications.
  if (windows != document.end() && windows->is_array()) {
    for (const nlohmann::json& entry : *windows) {
      if (!entry.is_object()) continue;
      screen.windows.push_back({entry.value("layer", std::int64_t{0}), entry.value("pid", 0)});
    }
  }
  const auto applications = document.find("applications");
  if (applications != document.end() && applications->is_array()) {
    for (const nlohmann::json& entry : *applications) {
      if (!entry.is_object()) continue;
      Application application{entry.value("pid", 0), std::nullopt};
      const auto bundle = entry.find("bundle");
      // A null or absent bundle leaves the identifier unset, matching what toJSON writes for an
      // application without one.
      if (bundle != entry.end() && bundle->is_string()) {
        application.bundleIdentifier = bundle->get<std::string>();
      }
      screen.applications.push_back(std::move(application));
    }
  }
  return screen;
}

std::atomic<std::uint64_t> gWindowListQueries{0};

}  // namespace

void publish(std::optional<Screen> screen) {
  Published& state = published();
  std::lock_guard lock(state.mutex);
  state.published = true;
  state.screen = std::move(screen);
}

void unpublish() {
  Published& state = published();
  std::lock_guard lock(state.mutex);
  state.published = false;
  state.screen.reset();
}

bool writeScreenFile(const std::string& path, const std::optional<Screen>& screen) {
  // The temporary sits beside the target so that the rename stays within one file system and
  // replaces the target in one step; a reader finds the old file or the new one, not half of
  // either. The pid keeps processes from sharing a temporary.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << toJSON(screen).dump() << '\n';
    // Also catches a failed open or write, as the stream stays in its failed state. The enclosing
    // block closes the file before the rename.
    if (!out.flush()) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<Screen> currentScreen() {
  {
    Published& state = published();
    std::lock_guard lock(state.mutex);
    // Returns a copy made under the lock, so a later publish does not affect the caller. The block
    // ends before the file is read, so slow file access does not hold up other threads.
    if (state.published) return state.screen;
  }
  const char* path = std::getenv(kScreenFileVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return readScreenFile(path);
}

std::uint64_t windowListQueries() { return gWindowListQueries.load(); }

namespace detail {
// Relaxed order is enough: the count is a plain tally, and no other data is published through it.
void countWindowListQuery() { gWindowListQueries.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace WindowServer
