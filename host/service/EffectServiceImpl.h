// The inside of EffectService, shared by the instances it makes (they keep it, and with it the
// service, alive).
//
// Threads: `mutex` guards every field below it and is never held while the service is called;
// `startMutex` makes one start at a time (held across a start, never with `mutex`).
#pragma once

#include <tarvel/host/EffectService.h>

#include <tarvel/fxwire/FxChannel.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace TarvelHost {

class ServiceEffect;

// One run of the service program and its connection.
struct ServiceConnection {
  std::shared_ptr<FxChannel> channel;
  pid_t pid = 0;
  uint64_t number = 0;             // the run's number, from 1
  std::atomic<bool> asked{false};  // the host ends it (no crash to report)
  std::atomic<bool> ended{false};  // the connection has ended
};

struct EffectService::Impl : std::enable_shared_from_this<EffectService::Impl> {
  explicit Impl(EffectServiceOptions options);
  ~Impl();

  // Why no service runs, when it stays down.
  static std::string staysDownText();
  bool staysDown() const {
    std::lock_guard lock(mutex);
    return counts.stayedDown;
  }
  // The running service's connection, started now when none runs and one may; null with the
  // reason when there is none.
  std::shared_ptr<ServiceConnection> connection(std::string* reason);
  // The service's host API calls.
  FxWireArgs serve(FxIncomingCall& call);
  // A connection ended (on its reader thread).
  void ended(const std::shared_ptr<ServiceConnection>& connection, const std::string& reason,
             bool refused);
  uint64_t addInstance(const std::shared_ptr<ServiceEffect>& effect);
  void removeInstance(uint64_t id);

  const EffectServiceOptions options;
  std::mutex startMutex;

  mutable std::mutex mutex;
  std::shared_ptr<ServiceConnection> current;
  // The connection that ended last: kept here, not dropped on its own reader thread (whose
  // channel would then be destroyed under it), and let go when the next service starts, at the
  // next ending, or with the Impl.
  std::shared_ptr<ServiceConnection> lastEnded;
  std::map<uint64_t, std::weak_ptr<ServiceEffect>> instances;
  uint64_t nextInstance = 1;
  std::deque<std::chrono::steady_clock::time_point> recentEndings;
  EffectServiceStatus counts;
  std::function<void()> lostHandler;

 private:
  std::shared_ptr<ServiceConnection> start(std::string* reason);
  // Counts an ending; true when it makes the service stay down.
  bool noteEndingLocked(const std::string& how);
  void tell(const std::string& text) const;
};

}  // namespace TarvelHost
