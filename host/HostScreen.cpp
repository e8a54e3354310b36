// The host's screen: its own window, the application in front of it, and the status window,
// published to the window server stand-in of this process and written to the screen file.
#include <tarvel/host/HostModel.h>
#include <tarvel/host/HostScreen.h>
#include "HostCore.h"

#include <tarvel/windows/WindowServer.h>

#include <unistd.h>

namespace TarvelHost {
namespace {

// Other applications' process ids count up from here, stepping over this process's.
constexpr pid_t kFirstApplicationProcessID = 61000;

}  // namespace

pid_t HostModel::Core::processIDLocked(const std::optional<std::string>& bundleIdentifier) {
  const auto found = processIDs.find(bundleIdentifier);
  if (found != processIDs.end()) return found->second;
  if (nextProcessID == 0) nextProcessID = kFirstApplicationProcessID;
  if (nextProcessID == ::getpid()) ++nextProcessID;
  const pid_t pid = nextProcessID++;
  processIDs.emplace(bundleIdentifier, pid);
  return pid;
}

WindowServer::Screen HostModel::Core::screenLocked() {
  WindowServer::Screen screen;
  const pid_t host = ::getpid();
  const pid_t status = processIDLocked(std::string(kStatusBundleIdentifier));
  screen.windows.push_back({kStatusWindowLayer, status});
  if (front.kind == FrontApplication::Kind::Other) {
    screen.windows.push_back({0, processIDLocked(front.bundleIdentifier)});
  }
  if (front.kind != FrontApplication::Kind::NoWindow) screen.windows.push_back({0, host});
  // Every application brought to the front once keeps running.
  screen.applications.push_back({host, std::string(kHostBundleIdentifier)});
  for (const auto& [bundle, pid] : processIDs) screen.applications.push_back({pid, bundle});
  return screen;
}

bool HostModel::Core::publishScreenLocked() {
  WindowServer::Screen screen = screenLocked();
  const bool written = !screenFile || WindowServer::writeScreenFile(*screenFile, screen);
  WindowServer::publish(std::move(screen));
  return written;
}

void HostModel::setFrontApplication(const FrontApplication& front) {
  std::lock_guard lock(core_->screenMutex);
  core_->front = front;
  (void)core_->publishScreenLocked();
}

FrontApplication HostModel::frontApplication() const {
  std::lock_guard lock(core_->screenMutex);
  return core_->front;
}

WindowServer::Screen HostModel::screen() const {
  std::lock_guard lock(core_->screenMutex);
  return core_->screenLocked();
}

pid_t HostModel::applicationProcessID(const std::optional<std::string>& bundleIdentifier) {
  std::lock_guard lock(core_->screenMutex);
  return core_->processIDLocked(bundleIdentifier);
}

bool HostModel::setScreenFile(std::optional<std::string> path) {
  std::lock_guard lock(core_->screenMutex);
  core_->screenFile = std::move(path);
  return core_->publishScreenLocked();
}

}  // namespace TarvelHost
