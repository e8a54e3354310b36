/*
 * Decides where the effect's instances come from and gives a host model what it needs to work with
 * that choice. In process, the factory calls the plug-in directly, and no folder, signal hook or
 * service exists. Otherwise the constructor makes a temporary folder, registers its removal for a
 * stop by signal and creates the service with the screen file's path in its environment. A host
 * model is built from factory() and then passed to attach(), which points its screen at that same
 * path.
 */
#include "EffectHosting.h"

#include "Console.h"
#include "HostArguments.h"
#include "StopOnSignal.h"

#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace TarvelHostTool {
namespace {

constexpr const char* kServiceProgram = "TarvelFCP";

std::string screenFile(const std::string& folder) { return folder + "/screen"; }

}  // namespace

EffectHosting::EffectHosting(const EffectPlacement& placement) {
  if (placement.inProcess) return;
  const std::string program = TarvelHost::EffectService::besideThisProgram(kServiceProgram);
  if (::access(program.c_str(), X_OK) != 0) {
    throw RunFailure{"the effect service " + program +
                     " is not there (build it, or run the effect in this process with "
                     "--in-process)"};
  }
  // mkdtemp replaces the six X's in this string's own buffer, so `folder` holds the real path
  // afterwards.
  std::string folder = (std::filesystem::temp_directory_path() / "tarvel-host-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    throw RunFailure{"no folder for the service's screen file in " +
                     std::filesystem::temp_directory_path().string()};
  }
  folder_ = folder;
  // The path is captured by value, so this cleanup does not depend on the object's members.
  removeOnStop_ = StopOnSignal::add([folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  TarvelHost::EffectServiceOptions options;
  options.program = program;
  options.syslog = placement.syslog;
  options.environment.push_back("TARVEL_WINDOW_SERVER=" + screenFile(folder_));
  // Keeps the console pointer but not `placement`, so a console that is given must outlive the
  // service's messages.
  options.tell = [console = placement.console](const std::string& text) {
    if (console != nullptr) {
      console->err("tarvel-host: " + text);
    } else {
      std::fprintf(stderr, "tarvel-host: %s\n", text.c_str());
    }
  };
  service_ = TarvelHost::EffectService::create(std::move(options));
}

EffectHosting::~EffectHosting() {
  // An empty folder_ means the in-process case, where no stop action was registered and
  // removeOnStop_ is still 0.
  if (folder_.empty()) return;
  StopOnSignal::remove(removeOnStop_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

FxEffectFactory EffectHosting::factory() const {
  if (service_) return service_->factory();
  return [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
    return TarvelFCPPlugIn::initWithAPIManager(std::move(api));
  };
}

void EffectHosting::attach(TarvelHost::HostModel& host) const {
  if (!service_) return;
  if (!host.setScreenFile(screenFile(folder_))) {
    throw RunFailure{"the service's screen file " + screenFile(folder_) + " cannot be written"};
  }
  service_->setInstancesLostHandler(host.lostInstancesHandler());
}

}  // namespace TarvelHostTool
