// Where the effect runs during a tarvel-host run: by default in the TarvelFCP service program
// beside tarvel-host, started as a process of its own as an editor starts a plug-in service;
// with --in-process inside tarvel-host itself (for a debugger, or a machine without the
// service built).
//
// Through the service, the service sees the host's screen through a screen file of the run's
// own (the window-server stand-in reads it), and a service that ends without being asked is
// started again and the clips' instances made again from their parameters.
//
// Threads: made and used on the main thread.
#pragma once

#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>

#include <tarvel/fxplug/FxPrincipal.h>

#include <cstdint>
#include <memory>
#include <string>

namespace TarvelHostTool {

class Console;

struct EffectPlacement {
  bool inProcess = false;
  bool syslog = false;  // the service writes its lines to the system log too
  // Where the user is told that the service ended, started again or stays down (whatever the
  // log shows): this console's standard error, or standard error itself when null.
  Console* console = nullptr;
};

class EffectHosting {
 public:
  // Throws RunFailure when the service program is not beside tarvel-host.
  explicit EffectHosting(const EffectPlacement& placement);
  ~EffectHosting();
  EffectHosting(const EffectHosting&) = delete;
  EffectHosting& operator=(const EffectHosting&) = delete;

  FxEffectFactory factory() const;
  // Connects a host model to the service (its screen, the recovery of lost instances).
  void attach(TarvelHost::HostModel& host) const;

 private:
  std::shared_ptr<TarvelHost::EffectService> service_;
  std::string folder_;  // holds the screen file
  uint64_t removeOnStop_ = 0;
};

}  // namespace TarvelHostTool
