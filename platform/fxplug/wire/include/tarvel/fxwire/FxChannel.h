// One end of the connection between host and service (FxWireProtocol.h): calls both ways at
// once, each answered to its caller only, calls nested in calls served on the thread that waits,
// the others served per lane on threads of the channel's own.
//
// Threads: a reader thread takes every message in order; calls of the peer run on lane threads
// (one per live calling thread of the peer, whose lane numbers are reused as its threads come
// and go, retired after two idle seconds, so their number follows the peer's threads, not the
// work) or on the thread waiting for the call they are nested in.
// call() may be used from any thread, several at once. A message the decoder refuses, or one
// that fits no waiting call, ends the connection: one log line, then every waiting call fails.
// A host's channel may watch its peer (Limits) on a thread of its own: it pings the service
// every second and ends the connection when nothing at all has come for `silence` (a stopped
// or hung process) or when a call has waited longer than its op's `call` limit (a service that
// lost it).
#pragma once

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/fxwire/FxWireCodec.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class FxSurfaceCache;
class IOSurface;

// A call of the peer, as its handler gets it: the surfaces its tiles name by slot, already
// mapped (a message whose fds are not all sealed surfaces that fit their size never gets here).
struct FxIncomingCall {
  FxWireOp op = FxWireOp::None;
  FxWireArgs args;
  std::vector<std::shared_ptr<IOSurface>> surfaces;
};

struct FxCallResult {
  bool ok = false;
  FxWireArgs reply;     // of the op's reply signature when ok
  std::string failure;  // why not, when not ok
};

// A message received outside a channel (the Hello), or why none was.
struct FxReceived {
  std::optional<FxWireMessage> message;
  std::vector<UniqueFd> fds;
  std::string failure;
};

// How long a host's channel lets its service be silent, and a call of each op wait; zero or
// empty: without limit (the service's side, which its host ends).
struct FxChannelLimits {
  std::chrono::milliseconds silence{0};
  std::function<std::chrono::milliseconds(FxWireOp)> call;
};

class FxChannel {
 public:
  using Limits = FxChannelLimits;

  struct Handlers {
    // Serves one call of the peer; answers the values of the op's reply. Must not throw.
    std::function<FxWireArgs(FxIncomingCall& call)> serve;
    // A log line of the peer (a host's channel only), on the reader thread, in order.
    std::function<void(std::string_view line)> log;
    // The connection ended: once, on the reader thread, after every waiting call has been told.
    // `refused` is set when this side ended it over a message it refused.
    std::function<void(const std::string& reason, bool refused)> closed;
    // On a lane thread that ends because the connection ended (not one retired when idle): what
    // the peer's calls on it began and can no longer end may be ended here.
    std::function<void()> laneClosed;
  };

  // Starts the reader on a connected socket whose Hello exchange is done. `side` is this end's.
  // `beforeReading` gets the channel before the first message is read (so that handlers can
  // reach it from the first call on).
  static std::shared_ptr<FxChannel> start(
      UniqueFd socket, FxWireSide side, Handlers handlers,
      const std::function<void(const std::shared_ptr<FxChannel>&)>& beforeReading = {},
      Limits limits = {});
  // Ends the connection and waits for the reader and the lanes (not from a handler).
  ~FxChannel();
  FxChannel(const FxChannel&) = delete;
  FxChannel& operator=(const FxChannel&) = delete;

  // Calls the peer and waits for the answer, serving meanwhile what the peer nests in it. The
  // fds (the surfaces of the tiles in `args`, by slot) stay the caller's. Fails when the
  // connection ends first or the message cannot be sent.
  FxCallResult call(FxWireOp op, const FxWireArgs& args, std::span<const int> fds = {});
  // Sends one log line (the service's channel only); false when it could not be sent.
  bool postLog(std::string_view line);
  // Ends the connection from this side: waiting calls fail, the peer sees it closed.
  void close();
  bool isClosed() const;
  // The reason the connection ended; empty while open.
  std::string closeReason() const;
  // The connection ended because the peer went silent or kept a call past its limit.
  bool peerUnresponsive() const;
  // Lane threads alive now (for tests and benchmarks of thread counts).
  size_t laneCount() const;

  // One message on a socket without a reader (the Hello exchange).
  static bool sendMessage(int socket, FxWireHeader header, const FxWireArgs& args,
                          std::span<const int> fds, std::string* reason);
  // Waits up to `timeoutMs` (-1: no limit) for one message and decodes it as `receiver`.
  static FxReceived receiveMessage(int socket, FxWireSide receiver, int timeoutMs);

 private:
  struct Pending {
    uint64_t callID = 0;
    FxIncomingCall call;
  };
  struct Waiter {
    FxWireOp op = FxWireOp::None;
    std::chrono::steady_clock::time_point since;
    std::condition_variable wake;
    std::optional<FxWireArgs> reply;
    std::deque<Pending> inbox;  // calls of the peer nested in this one
  };
  struct Lane {
    std::deque<Pending> queue;
    std::condition_variable wake;
    std::thread thread;
  };

  FxChannel(UniqueFd socket, FxWireSide side, Handlers handlers, Limits limits);
  void readLoop();
  void watchLoop();
  // Ends the connection from this side for `reason`, which the closed handler gets.
  void closeFor(const std::string& reason);
  // Handles one decoded message; false with a reason when it fits nothing here.
  bool dispatch(FxWireMessage& message, std::vector<UniqueFd>& fds, std::string* reason);
  void laneLoop(uint32_t lane);
  void serve(Pending& pending);
  void markClosed(const std::string& reason, bool refused);
  bool send(FxWireHeader header, const FxWireArgs& args, std::span<const int> fds,
            std::string* reason);

  UniqueFd socket_;
  const FxWireSide side_;
  std::unique_ptr<FxSurfaceCache> surfaces_;  // the reader's own
  const Handlers handlers_;
  const Limits limits_;
  std::atomic<uint64_t> nextCallID_{1};
  // When the reader last took a message, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> lastHeard_;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  bool unresponsive_ = false;
  std::string closeReason_;
  std::condition_variable closing_;  // the watch waits on it
  std::map<uint64_t, Waiter*> waiters_;
  std::map<uint32_t, std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> retired_;  // lane threads that have ended, to join

  std::thread reader_;
  std::thread watch_;
};

// The lane of the calling thread: a number of its own while it lives, which a thread started
// after it ended may take again.
uint32_t fxWireCurrentLane();
