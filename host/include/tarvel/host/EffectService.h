// The effect service as a process of its own, the way an editor runs a plug-in: the host starts
// the service program, makes its clips' effect instances there through factory(), and calls
// them across the process boundary (platform/fxplug/wire). A crash of the service never takes
// the host down.
//
// Behaviour:
//  - The service starts at the first need (the first instance made) with one end of a socket
//    pair as its standard input, the variables of `environment` added to its environment.
//  - Instances made by factory() forward every effect call; tiles cross as their surfaces'
//    fds. The service's host API calls are answered by the API manager the instance was made
//    with, on the thread waiting for the call they are nested in, or on a thread of the host's
//    per calling thread of the service.
//  - The service's "TARVELFCP ..." lines reach the host's log sink (never its syslog: the
//    service writes its own when asked to), in order, each before the answer of the call that
//    logged it.
//  - When the service ends without being asked (a crash, a kill, a message either side
//    refused), the host logs one "TARVELFCP host: ..." line with the signal or the reason,
//    every waiting call fails (a render answers an error), and the instances are lost: the
//    handler set with setInstancesLostHandler() is told, so that the host model makes them
//    again (HostModel::recoverLostInstances), which starts the service again. A service that
//    has ended three times within a minute is not started again, and the host says so.
//  - Dropping the EffectService (after the last instance it made) ends the service: its
//    connection closes, it tears its instances down and exits; it is killed if it has not
//    exited within a few seconds.
//
// Threads: every call is safe from any thread. One mutex guards the connection and the table of
// instances; it is never held while the service is called.
#pragma once

#include <tarvel/fxplug/FxPrincipal.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TarvelHost {

struct EffectServiceOptions {
  std::string program;  // the service's executable
  std::string effectClass = "TarvelFCPPlugIn";
  std::vector<std::string> environment;  // NAME=VALUE, added to this process's environment
  bool syslog = false;                   // the service also writes its lines to syslog
  // How long the service may take to answer the host's first message.
  std::chrono::milliseconds startTimeout{30000};
  // How long a running service may give no sign of life (its reader answers the host's pings
  // however busy its workers are) before it counts as stopped or hung, and is ended as a crash.
  std::chrono::milliseconds silenceLimit{5000};
  // How long a call may wait for its answer: the calls in which the effect may wait on After
  // Effects or on a Send's movie (a frame's 120 s for a busy After Effects and 120 s for its
  // answer; a Send's finish of 120 s and its create-comp answers) get `longCallLimit`, the
  // others `callLimit`. A call past its limit ends the service as a crash.
  std::chrono::milliseconds longCallLimit{300000};
  std::chrono::milliseconds callLimit{30000};
  // Told what the user of a host must hear of the service, whatever the log shows: that it
  // ended, that it started again, that it stays down; one text each, on the thread where it
  // happens (the log keeps its own lines).
  std::function<void(const std::string& text)> tell;
};

struct EffectServiceStatus {
  pid_t processID = 0;      // of the running service; 0 when none runs
  uint64_t starts = 0;      // services started
  uint64_t endings = 0;     // services that ended without being asked
  bool stayedDown = false;  // ended three times within a minute: not started again
  std::string lastEnding;   // how the last one ended
  size_t instances = 0;     // instances made through factory() that still exist
};

class EffectService : public std::enable_shared_from_this<EffectService> {
 public:
  static std::shared_ptr<EffectService> create(EffectServiceOptions options);
  ~EffectService();
  EffectService(const EffectService&) = delete;
  EffectService& operator=(const EffectService&) = delete;

  // Makes instances in the service; throws std::runtime_error with the reason (logged too)
  // when it cannot start or refuses the instance, which the host model keeps as the clip's
  // creation error.
  FxEffectFactory factory();
  // Told (on the connection's reader thread) after the service ended without being asked and
  // may be started again.
  void setInstancesLostHandler(std::function<void()> handler);

  EffectServiceStatus status() const;
  // The path of `name` beside the running program (for TarvelFCP beside tarvel-host).
  static std::string besideThisProgram(const std::string& name);

  struct Impl;

 private:
  explicit EffectService(EffectServiceOptions options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace TarvelHost
