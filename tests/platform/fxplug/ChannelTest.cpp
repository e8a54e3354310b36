// Two channels, the host's and the service's, on the two ends of a real socket pair: calls both
// ways at once from many threads, calls nested in calls on the thread that waits, lanes, log
// lines, surfaces by fd, the largest message, and the connection ending under a waiting call.
#include "ChannelFixture.h"

#include <tarvel/fxwire/FxChannel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/WaitUntil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tarvel::Testing::kFaultDeadline;
using Tarvel::Testing::waitUntil;

class ChannelPair;
using Serve = std::function<FxWireArgs(ChannelPair&, FxIncomingCall&)>;

// How one end's connection ended, as its closed handler reported it.
struct Ending {
  std::mutex mutex;
  int count = 0;
  bool refused = false;
  std::string reason;

  void record(const std::string& why, bool wasRefused) {
    std::lock_guard lock(mutex);
    ++count;
    refused = wasRefused;
    reason = why;
  }
  int times() {
    std::lock_guard lock(mutex);
    return count;
  }
};

class ChannelPair {
 public:
  ChannelPair(Serve hostServe, Serve serviceServe,
              std::function<void(std::string_view)> hostLog = {}) {
    auto [hostEnd, serviceEnd] = fxwiretest::seqpacketPair();
    EXPECT_TRUE(hostEnd && serviceEnd);
    host_ = FxChannel::start(std::move(hostEnd), FxWireSide::Host,
                             handlers(std::move(hostServe), std::move(hostLog), &hostEnding));
    service_ = FxChannel::start(std::move(serviceEnd), FxWireSide::Service,
                                handlers(std::move(serviceServe), {}, &serviceEnding));
    // The handlers reach the channels through these, written before any call can arrive.
    hostRaw_.store(host_.get());
    serviceRaw_.store(service_.get());
  }

  FxChannel& host() { return *hostRaw_.load(); }
  FxChannel& service() { return *serviceRaw_.load(); }

  Ending hostEnding;
  Ending serviceEnding;

 private:
  FxChannel::Handlers handlers(Serve serve, std::function<void(std::string_view)> log,
                               Ending* ending) {
    FxChannel::Handlers h;
    h.serve = [this, serve = std::move(serve)](FxIncomingCall& call) { return serve(*this, call); };
    h.log = std::move(log);
    h.closed = [ending](const std::string& reason, bool refused) {
      ending->record(reason, refused);
    };
    return h;
  }

  std::atomic<FxChannel*> hostRaw_{nullptr};
  std::atomic<FxChannel*> serviceRaw_{nullptr};
  std::shared_ptr<FxChannel> host_;
  std::shared_ptr<FxChannel> service_;
};

FxWireArgs noReply(ChannelPair&, FxIncomingCall& call) {
  ADD_FAILURE() << "an unexpected call of " << fxWireOpName(call.op);
  return {};
}

FxWireArgs pluginStateCall(uint64_t instance, std::vector<uint8_t> state) {
  return FxWireArgs{}
      .add(instance)
      .add(FxWireBytes(std::move(state)))
      .add(CMTimeMake(12, 24))
      .add(uint32_t(kFxQuality_HIGH))
      .add(true);
}

// The service's answer to a render state call: the state reversed, then the instance.
FxWireArgs reversedState(FxIncomingCall& call) {
  std::vector<uint8_t> state = *call.args.bytes(1);
  std::reverse(state.begin(), state.end());
  state.push_back(uint8_t(call.args.u64(0)));
  return FxWireArgs{}.add(true).add(FxWireBytes(std::move(state))).add(std::optional<FxError>());
}

FxWireArgs parameterChangedCall(uint64_t instance, uint32_t parameter, int64_t frame) {
  return FxWireArgs{}.add(instance).add(parameter).add(CMTimeMake(frame, 24)).add(true);
}

FxWireArgs done() { return FxWireArgs{}.add(true).add(std::optional<FxError>()); }

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }
};

TEST_F(ChannelTest, CallsBothWaysAtOnceReachTheirCallersOnly) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> hostServed{0};
  std::atomic<int> serviceServed{0};
  ChannelPair pair(
      // The host answers the service's int reads with a value made of the call's own.
      [&](ChannelPair&, FxIncomingCall& call) {
        EXPECT_EQ(call.op, FxWireOp::GetIntValue);
        ++hostServed;
        return FxWireArgs{}.add(true).add(int32_t(call.args.u32(2) * 3 + call.args.i32(1)));
      },
      [&](ChannelPair&, FxIncomingCall& call) {
        EXPECT_EQ(call.op, FxWireOp::PluginState);
        ++serviceServed;
        return reversedState(call);
      });

  std::latch start(2 * kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        const std::vector<uint8_t> state = {uint8_t(t), uint8_t(i), uint8_t(i ^ 0x5a), 0xff};
        const FxCallResult r = pair.host().call(FxWireOp::PluginState, pluginStateCall(t, state));
        const std::vector<uint8_t> expected = {0xff, uint8_t(i ^ 0x5a), uint8_t(i), uint8_t(t),
                                               uint8_t(t)};
        if (!r.ok || r.reply.bytes(1) != expected) ++wrong;
      }
    });
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t parameter = uint32_t(t * 1000 + i);
        const FxCallResult r = pair.service().call(
            FxWireOp::GetIntValue,
            FxWireArgs{}.add(uint64_t(t)).add(int32_t(-i)).add(parameter).add(kCMTimeZero));
        if (!r.ok || r.reply.i32(1) != int32_t(parameter * 3) - i) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(hostServed.load(), kThreads * kCalls);
  EXPECT_EQ(serviceServed.load(), kThreads * kCalls);
  EXPECT_FALSE(pair.host().isClosed());
}

TEST_F(ChannelTest, ACallNestedInACallIsServedOnTheThreadThatWaits) {
  // The host adds parameters; the service, serving that, adds a slider through the host; the
  // host, serving the slider, asks the service for its properties: two levels of nesting.
  std::thread::id serviceOuter, serviceInner, hostInner;
  ChannelPair pair(
      [&](ChannelPair& p, FxIncomingCall& call) {
        EXPECT_EQ(call.op, FxWireOp::AddFloatSlider);
        hostInner = std::this_thread::get_id();
        const FxCallResult r = p.host().call(
            FxWireOp::Properties, FxWireArgs{}.add(uint64_t(7)).add(FxProperties{}).add(true));
        EXPECT_TRUE(r.ok) << r.failure;
        return FxWireArgs{}.add(r.ok && r.reply.properties(1).contains("nested"));
      },
      [&](ChannelPair& p, FxIncomingCall& call) {
        if (call.op == FxWireOp::Properties) {
          serviceInner = std::this_thread::get_id();
          return FxWireArgs{}
              .add(true)
              .add(FxProperties{{"nested", true}})
              .add(std::optional<FxError>());
        }
        EXPECT_EQ(call.op, FxWireOp::AddParameters);
        serviceOuter = std::this_thread::get_id();
        const FxCallResult r =
            p.service().call(FxWireOp::AddFloatSlider, FxWireArgs{}
                                                           .add(uint64_t(7))
                                                           .add(std::string("Brightness"))
                                                           .add(uint32_t(1))
                                                           .add(1.0)
                                                           .add(0.0)
                                                           .add(100.0)
                                                           .add(0.0)
                                                           .add(100.0)
                                                           .add(1.0)
                                                           .add(uint32_t(0)));
        EXPECT_TRUE(r.ok) << r.failure;
        return FxWireArgs{}.add(r.ok && r.reply.boolean(0)).add(std::optional<FxError>());
      });

  const FxCallResult r =
      pair.host().call(FxWireOp::AddParameters, FxWireArgs{}.add(uint64_t(7)).add(true));
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_TRUE(r.reply.boolean(0)) << "an answer of the nested calls was lost";
  EXPECT_EQ(hostInner, std::this_thread::get_id());
  EXPECT_EQ(serviceInner, serviceOuter);
  EXPECT_NE(serviceOuter, std::thread::id());
  // Nothing of the service's reached a lane of the host: both its calls were nested.
  EXPECT_EQ(pair.host().laneCount(), 0u);
}

TEST_F(ChannelTest, EachCallingThreadsCallsAreServedOnOneThreadOfItsOwn) {
  constexpr int kCalls = 20;
  std::mutex mutex;
  std::map<uint32_t, std::vector<std::thread::id>> servedOn;  // by the caller's parameter
  std::map<uint32_t, std::vector<int64_t>> order;
  ChannelPair pair(noReply, [&](ChannelPair&, FxIncomingCall& call) {
    std::lock_guard lock(mutex);
    servedOn[call.args.u32(1)].push_back(std::this_thread::get_id());
    order[call.args.u32(1)].push_back(call.args.time(2).value);
    return done();
  });

  std::latch start(2);
  std::vector<std::thread> callers;
  for (uint32_t caller : {1u, 2u}) {
    callers.emplace_back([&, caller] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        EXPECT_TRUE(
            pair.host().call(FxWireOp::ParameterChanged, parameterChangedCall(9, caller, i)).ok);
      }
    });
  }
  for (auto& t : callers) t.join();

  std::lock_guard lock(mutex);
  ASSERT_EQ(servedOn.size(), 2u);
  for (const auto& [caller, threads] : servedOn) {
    SCOPED_TRACE(caller);
    ASSERT_EQ(threads.size(), size_t(kCalls));
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_TRUE(std::is_sorted(order[caller].begin(), order[caller].end()));
  }
  EXPECT_NE(servedOn[1].front(), servedOn[2].front()) << "two callers shared one lane";
}

TEST_F(ChannelTest, ThreadsThatComeAndGoByTheHundredNeverRunOutOfLanes) {
  // As a host's tiled renders start four threads a frame: 600 short-lived callers in two
  // seconds, far more than the lanes a peer may have at once, and never more than four alive.
  ChannelPair pair(noReply, [](ChannelPair&, FxIncomingCall&) { return done(); });
  std::atomic<int> failed{0};
  size_t mostLanes = 0;
  for (int frame = 0; frame < 150; ++frame) {
    std::vector<std::thread> tiles;
    for (uint32_t tile = 0; tile < 4; ++tile) {
      tiles.emplace_back([&, tile] {
        if (!pair.host()
                 .call(FxWireOp::ParameterChanged, parameterChangedCall(1, tile, frame))
                 .ok) {
          ++failed;
        }
      });
    }
    for (auto& t : tiles) t.join();
    mostLanes = std::max(mostLanes, pair.service().laneCount());
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(pair.service().isClosed()) << pair.service().closeReason();
  // The callers alive at once and lanes not yet retired; both ends live in this process here,
  // so the service's lane threads take lane numbers from the same pool as the callers.
  EXPECT_LE(mostLanes, 32u);
}

TEST_F(ChannelTest, IdleLanesRetireAndALaterCallStartsANewOne) {
  std::atomic<int> served{0};
  ChannelPair pair(noReply, [&](ChannelPair&, FxIncomingCall&) {
    ++served;
    return done();
  });
  ASSERT_TRUE(pair.host().call(FxWireOp::ParameterChanged, parameterChangedCall(1, 1, 0)).ok);
  EXPECT_EQ(pair.service().laneCount(), 1u);
  // A lane ends after two idle seconds.
  ASSERT_TRUE(waitUntil([&] { return pair.service().laneCount() == 0; }));

  // The ended thread is joined when the next lane starts; calls go on as before.
  std::thread later([&] {
    EXPECT_TRUE(pair.host().call(FxWireOp::ParameterChanged, parameterChangedCall(1, 1, 1)).ok);
  });
  later.join();
  EXPECT_TRUE(pair.host().call(FxWireOp::ParameterChanged, parameterChangedCall(1, 1, 2)).ok);
  EXPECT_EQ(served.load(), 3);
}

TEST_F(ChannelTest, TheServicesLogLinesReachTheHostInOrder) {
  std::mutex mutex;
  std::vector<std::string> lines;
  ChannelPair pair(noReply, noReply, [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("TARVELFCP watch: inst=0x" + std::to_string(i) + " tick ✓");
    ASSERT_TRUE(pair.service().postLog(sent.back()));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return lines.size() >= sent.size();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, sent);
  }

  // Log lines go from the service to the host only: the host's channel does not send one.
  Log::Capture capture;
  EXPECT_FALSE(pair.host().postLog("TARVELFCP host: not for the wire"));
  EXPECT_EQ(capture.linesStartingWith("TARVELFCP channel: not sent").size(), 1u);
  EXPECT_FALSE(pair.service().isClosed());
}

TEST_F(ChannelTest, SurfacesCrossByFdAndAreMappedBeforeTheCallIsServed) {
  const size_t fdsBefore = fxwiretest::openFdCount();
  {
    auto source = fxwiretest::floatSurface(64, 36);
    auto destination = fxwiretest::floatSurface(64, 36);
    ASSERT_TRUE(source && destination);
    auto* in = static_cast<float*>(source->baseAddress());
    const size_t floats = source->allocSize() / sizeof(float);
    for (size_t i = 0; i < floats; ++i) in[i] = float(i);

    ChannelPair pair(noReply, [&](ChannelPair&, FxIncomingCall& call) {
      EXPECT_EQ(call.op, FxWireOp::RenderDestinationImage);
      if (call.surfaces.size() != 2) {
        ADD_FAILURE() << call.surfaces.size() << " surfaces";
        return done();
      }
      // Slot 0 is the source tile's, slot 1 the destination's.
      const IOSurface& from = *call.surfaces[size_t(call.args.tiles(1)[0]->surfaceSlot)];
      const IOSurface& to = *call.surfaces[size_t(call.args.tiles(2)[0]->surfaceSlot)];
      EXPECT_EQ(from.width(), 64u);
      EXPECT_EQ(to.height(), 36u);
      const auto* src = static_cast<const float*>(from.baseAddress());
      auto* dst = static_cast<float*>(to.baseAddress());
      for (size_t i = 0; i < floats; ++i) dst[i] = src[i] * 2 + 1;
      return done();
    });

    FxWireTile tile;
    tile.imageBounds = tile.tileBounds = {0, 0, 64, 36};
    tile.mediaTime = CMTimeMake(3, 24);
    FxWireTile sourceTile = tile;
    sourceTile.surfaceSlot = 0;
    FxWireTile destinationTile = tile;
    destinationTile.surfaceSlot = 1;
    const UniqueFd sourceFd(source->createFileDescriptor());
    const UniqueFd destinationFd(destination->createFileDescriptor());
    const int fds[] = {sourceFd.get(), destinationFd.get()};
    const FxCallResult r = pair.host().call(FxWireOp::RenderDestinationImage,
                                            FxWireArgs{}
                                                .add(uint64_t(1))
                                                .add(FxWireTiles{sourceTile})
                                                .add(FxWireTiles{destinationTile})
                                                .add(FxWireBytes())
                                                .add(CMTimeMake(3, 24))
                                                .add(true),
                                            fds);
    ASSERT_TRUE(r.ok) << r.failure;
    const auto* out = static_cast<const float*>(destination->baseAddress());
    size_t wrong = 0;
    for (size_t i = 0; i < floats; ++i) wrong += out[i] != float(i) * 2 + 1;
    EXPECT_EQ(wrong, 0u) << "the service wrote elsewhere than the host's surface";
  }
  // The service's copies of the fds and its mappings went with the call.
  EXPECT_EQ(fxwiretest::openFdCount(), fdsBefore);
}

// The payload of a message of these values, as the encoder counts it.
size_t payloadOf(FxWireKind kind, FxWireOp op, const FxWireArgs& args) {
  FxWireHeader header;
  header.kind = kind;
  header.op = op;
  header.callID = 1;
  std::vector<uint8_t> bytes;
  std::string reason;
  EXPECT_TRUE(fxWireEncode(header, args, 0, &bytes, &reason)) << reason;
  return bytes.size() - kFxWireHeaderSize;
}

TEST_F(ChannelTest, TheLargestMessageCrossesBothWaysAndOneByteMoreIsNotSent) {
  // A popup of thousands of comps, from the service, exactly as large as a message may be.
  FxWireArgs popup = FxWireArgs{}
                         .add(uint64_t(1))
                         .add(uint32_t(5))
                         .add(std::vector<std::string>())
                         .add(int32_t(0));
  size_t room = kFxWireMaxPayload - payloadOf(FxWireKind::Call, FxWireOp::SetPopupMenu, popup);
  std::vector<std::string> comps;
  while (room > 4 + 64 + 4) {
    comps.push_back("Comp " + std::to_string(comps.size()) + std::string(60, '.'));
    comps.back().resize(60);
    room -= 4 + 60;
  }
  comps.push_back(std::string(room - 4, 'z'));
  popup.values()[2] = comps;
  ASSERT_EQ(payloadOf(FxWireKind::Call, FxWireOp::SetPopupMenu, popup), kFxWireMaxPayload);

  // A render state from the host of the same size.
  FxWireArgs state = pluginStateCall(3, {});
  const size_t stateBytes =
      kFxWireMaxPayload - payloadOf(FxWireKind::Call, FxWireOp::PluginState, state);
  state = pluginStateCall(3, std::vector<uint8_t>(stateBytes, 0xa5));
  ASSERT_EQ(payloadOf(FxWireKind::Call, FxWireOp::PluginState, state), kFxWireMaxPayload);

  ChannelPair pair(
      [&](ChannelPair&, FxIncomingCall& call) {
        EXPECT_EQ(call.args.strings(2), comps);
        return FxWireArgs{}.add(std::optional<FxError>());
      },
      [&](ChannelPair&, FxIncomingCall& call) {
        if (call.op == FxWireOp::PluginState) return reversedState(call);
        return done();
      });

  FxCallResult r = pair.service().call(FxWireOp::SetPopupMenu, popup);
  EXPECT_TRUE(r.ok) << r.failure;
  r = pair.host().call(FxWireOp::PluginState, state);
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.reply.bytes(1)->size(), stateBytes + 1);

  Log::Capture capture;
  state = pluginStateCall(3, std::vector<uint8_t>(stateBytes + 1, 0xa5));
  r = pair.host().call(FxWireOp::PluginState, state);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.failure.find("larger than the limit"), std::string::npos) << r.failure;
  // Not sent is not a fault of the connection: it stays open.
  EXPECT_TRUE(pair.host().call(FxWireOp::ParameterChanged, parameterChangedCall(3, 2, 0)).ok);
  EXPECT_FALSE(pair.host().isClosed());
  EXPECT_TRUE(capture.linesStartingWith("TARVELFCP channel: refused").empty());
}

TEST_F(ChannelTest, ThePeerEndingMidCallFailsTheWaitingCall) {
  // The service's end closes while it serves the call.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ChannelPair pair(noReply, [&](ChannelPair&, FxIncomingCall& call) {
    entered.set_value();
    // Bounded, so that a failing test still ends.
    (void)released.wait_for(kFaultDeadline);
    return reversedState(call);
  });
  auto waiting = std::async(std::launch::async, [&] {
    return pair.host().call(FxWireOp::PluginState, pluginStateCall(1, {1, 2}));
  });
  ASSERT_EQ(entered.get_future().wait_for(kFaultDeadline), std::future_status::ready);
  pair.service().close();
  ASSERT_EQ(waiting.wait_for(kFaultDeadline), std::future_status::ready) << "the call hangs";
  release.set_value();
  const FxCallResult r = waiting.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.failure.find("the connection to the service ended"), std::string::npos) << r.failure;
  ASSERT_TRUE(waitUntil([&] { return pair.hostEnding.times() == 1; }));
  EXPECT_FALSE(pair.hostEnding.refused);

  // Once ended, a call fails at once.
  const FxCallResult after = pair.host().call(FxWireOp::PluginState, pluginStateCall(1, {}));
  EXPECT_FALSE(after.ok);
  EXPECT_NE(after.failure.find("has ended"), std::string::npos) << after.failure;
}

TEST_F(ChannelTest, ARawPeerClosingItsSocketMidCallFailsTheWaitingCall) {
  auto [hostEnd, peer] = fxwiretest::seqpacketPair();
  ASSERT_TRUE(hostEnd && peer);
  FxChannel::Handlers handlers;
  handlers.serve = [](FxIncomingCall&) { return FxWireArgs{}; };
  auto host = FxChannel::start(std::move(hostEnd), FxWireSide::Host, handlers);
  auto waiting = std::async(std::launch::async, [&] {
    return host->call(FxWireOp::PluginState, pluginStateCall(1, {1, 2}));
  });
  // The peer takes the call and goes without answering.
  ASSERT_EQ(fxwiretest::receivePacket(peer.get()), fxwiretest::Arrival::Packet);
  peer.reset();
  ASSERT_EQ(waiting.wait_for(kFaultDeadline), std::future_status::ready) << "the call hangs";
  const FxCallResult r = waiting.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.failure.find("the connection closed"), std::string::npos) << r.failure;
  EXPECT_TRUE(host->isClosed());
}

// A host's channel that watches its service, on one end of a socket pair.
std::shared_ptr<FxChannel> watchingHost(UniqueFd end, std::chrono::milliseconds silence,
                                        std::chrono::milliseconds callLimit) {
  FxChannel::Handlers handlers;
  handlers.serve = [](FxIncomingCall&) { return FxWireArgs{}; };
  FxChannel::Limits limits;
  limits.silence = silence;
  limits.call = [callLimit](FxWireOp) { return callLimit; };
  return FxChannel::start(std::move(end), FxWireSide::Host, handlers, {}, limits);
}

TEST_F(ChannelTest, AServiceThatGivesNoSignOfLifeIsEndedAndItsCallFails) {
  // A peer that reads nothing, as a stopped process: the call fails within about the limit.
  auto [hostEnd, peer] = fxwiretest::seqpacketPair();
  ASSERT_TRUE(hostEnd && peer);
  auto host =
      watchingHost(std::move(hostEnd), std::chrono::milliseconds(400), std::chrono::minutes(5));
  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return host->call(FxWireOp::PluginState, pluginStateCall(1, {1, 2}));
  });
  ASSERT_EQ(waiting.wait_for(kFaultDeadline), std::future_status::ready) << "the call hangs";
  const FxCallResult r = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.failure.find("no sign of life from the service for 400 ms"), std::string::npos)
      << r.failure;
  EXPECT_TRUE(host->peerUnresponsive());
}

TEST_F(ChannelTest, AServiceBusyInItsWorkersStaysAliveButACallPastItsLimitEndsIt) {
  auto [hostEnd, serviceEnd] = fxwiretest::seqpacketPair();
  ASSERT_TRUE(hostEnd && serviceEnd);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FxChannel::Handlers serviceHandlers;
  serviceHandlers.serve = [&](FxIncomingCall& call) {
    // Busy for three silence limits; a second parameter never answered until the test ends.
    if (call.args.u32(1) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
    } else {
      released.wait();
    }
    return done();
  };
  auto service = FxChannel::start(std::move(serviceEnd), FxWireSide::Service, serviceHandlers);
  auto host = watchingHost(std::move(hostEnd), std::chrono::milliseconds(300),
                           std::chrono::milliseconds(1500));

  // The reader answers the pings while the worker is busy: the call is answered.
  const FxCallResult busy = host->call(FxWireOp::ParameterChanged, parameterChangedCall(1, 1, 0));
  EXPECT_TRUE(busy.ok) << busy.failure;
  EXPECT_FALSE(host->isClosed());

  // A call its service never answers ends the connection at its limit.
  const auto started = std::chrono::steady_clock::now();
  const FxCallResult lost = host->call(FxWireOp::ParameterChanged, parameterChangedCall(1, 2, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_FALSE(lost.ok);
  EXPECT_NE(lost.failure.find("the service did not answer ParameterChanged within 1500 ms"),
            std::string::npos)
      << lost.failure;
  EXPECT_TRUE(host->peerUnresponsive());
  release.set_value();
  service->close();
}

}  // namespace
