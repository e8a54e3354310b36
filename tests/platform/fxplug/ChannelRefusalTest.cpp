// A channel facing a raw peer that writes packets no sound peer writes: each is refused with
// exactly one log line, the connection ends (the peer reads the end of the stream), waiting
// calls fail, and no fd that came with the packet stays open.
#include "ChannelFixture.h"
#include "FxWireBytes.h"

#include <tarvel/fxwire/FxChannel.h>
#include <tarvel/fxwire/FxWireCodec.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/WaitUntil.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using fxwiretest::releaseCall;
using fxwiretest::renderCall;
using fxwiretest::WireBytes;
using Tarvel::Testing::kFaultDeadline;
using Tarvel::Testing::waitUntil;

// A channel of `side` on one end of a socket pair, the raw peer on the other.
class RawPeer {
 public:
  // Starts the channel with handlers that capture this and record what happens, so the object must
  // stay where it is while the channel lives. A refused packet should show here as one ending and
  // no served call.
  explicit RawPeer(FxWireSide side) {
    auto [channelEnd, peerEnd] = fxwiretest::seqpacketPair();
    // EXPECT, since gtest's ASSERT macros return from the function and so cannot be used in a
    // constructor.
    EXPECT_TRUE(channelEnd && peerEnd);
    peer_ = std::move(peerEnd);
    // Two rows send more than the largest message; the socket's send buffer must take such a
    // packet whole, or sendmsg fails and the channel never sees it.
    fxwiretest::allowLargePackets(peer_.get());
    FxChannel::Handlers h;
    h.serve = [this](FxIncomingCall&) {
      ++served_;
      return FxWireArgs{};
    };
    // Counts endings instead of setting a flag, so that a second call would show. The reason and
    // the refused flag are written under the same lock as the count: whoever sees ended() return
    // true can then read both.
    h.closed = [this](const std::string& reason, bool refused) {
      std::lock_guard lock(mutex_);
      ++endings_;
      refused_ = refused;
      reason_ = reason;
    };
    channel_ = FxChannel::start(std::move(channelEnd), side, std::move(h));
  }

  FxChannel& channel() { return *channel_; }
  int peer() const { return peer_.get(); }
  int served() const { return served_.load(); }
  bool ended() {
    std::lock_guard lock(mutex_);
    return endings_ > 0;
  }
  int endings() {
    std::lock_guard lock(mutex_);
    return endings_;
  }
  bool refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  std::string reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  UniqueFd peer_;
  std::shared_ptr<FxChannel> channel_;
  std::atomic<int> served_{0};
  std::mutex mutex_;
  int endings_ = 0;
  bool refused_ = false;
  std::string reason_;
};

// What the raw peer writes: bytes and the fds that go with them (closed once sent).
struct Packet {
  std::vector<uint8_t> bytes;
  std::vector<UniqueFd> fds;
};

Packet bytesOnly(std::vector<uint8_t> bytes) { return {std::move(bytes), {}}; }

Packet withFds(std::vector<uint8_t> bytes, std::vector<UniqueFd> fds) {
  return {std::move(bytes), std::move(fds)};
}

UniqueFd surfaceFd() { return UniqueFd(fxwiretest::floatSurface(4, 4)->createFileDescriptor()); }

std::vector<UniqueFd> surfaceFds(size_t n) {
  std::vector<UniqueFd> fds;
  for (size_t i = 0; i < n; ++i) fds.push_back(surfaceFd());
  return fds;
}

std::vector<UniqueFd> one(UniqueFd fd) {
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(fd));
  return fds;
}

// The read end is a valid open fd, but of a pipe and not of a memfd. An empty result on failure is
// caught by the test's check that the row's fds were made.
UniqueFd pipeReadEnd() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

// A memfd holding `size` bytes of a real surface's file (its header and pixels), sealed or not:
// only the seals, or the size, differ from a surface the reader takes.
UniqueFd surfaceCopy(size_t size, bool sealed) {
  const UniqueFd real = surfaceFd();
  // A size below the real file's gives a prefix of it: the rows use 16 bytes, and the whole file
  // less one byte.
  std::vector<char> content(size, 0);
  (void)!::pread(real.get(), content.data(), size, 0);
  // Without MFD_ALLOW_SEALING a memfd starts out sealed against further seals, and F_ADD_SEALS
  // would fail.
  UniqueFd copy(::memfd_create("tarvel-test-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy || ::write(copy.get(), content.data(), size) != ssize_t(size)) return {};
  // Comes after the write, because F_SEAL_GROW refuses a write that extends the file.
  if (sealed) (void)::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  return copy;
}

size_t surfaceFileSize() {
  const UniqueFd real = surfaceFd();
  return size_t(::lseek(real.get(), 0, SEEK_END));
}

// One bad packet and what its refusal must say. The packet is a function so that its fds are made
// only when the row runs, after the test has counted the open fds.
struct Row {
  std::string what;
  FxWireSide side;  // the channel's
  std::function<Packet()> packet;
  std::string reason;  // a part of the refusal's reason
};

// A tile naming slot 0 of the one fd the packet carries.
std::vector<uint8_t> oneTile() { return renderCall({0}, -1, 1).bytes(); }

std::vector<Row> rows() {
  using K = FxWireKind;
  using O = FxWireOp;
  const FxWireSide host = FxWireSide::Host;
  const FxWireSide service = FxWireSide::Service;
  // An AnalyzeFrame call with n tiles naming slots 0 to n - 1 and n real surfaces: header, tiles
  // and fds agree, so that their number is what gets refused. The count is cast to one byte for
  // the header, so n must stay below 256.
  const auto many = [](size_t n) {
    WireBytes m(K::Call, O::AnalyzeFrame, 4);
    m.fdCount(uint8_t(n)).tag(FxWireType::U64).u64(1).tag(FxWireType::Tiles).u32(uint32_t(n));
    for (int32_t slot = 0; slot < int32_t(n); ++slot) m.tile(slot);
    m.tag(FxWireType::Time).time(kCMTimeZero).tag(FxWireType::Bool).u8(0);
    return withFds(m.bytes(), surfaceFds(n));
  };
  // The payload of releaseCall() is 9 bytes, as the row that cuts 3 and leaves 6 shows. Adding
  // kFxWireMaxPayload - 8 bytes in the first row therefore gives kFxWireMaxPayload + 1, the
  // smallest payload that is too large.
  return {
      {"a packet one byte over the largest message", service,
       [] { return bytesOnly(releaseCall().raw(std::string(kFxWireMaxPayload - 8, 'x')).bytes()); },
       "larger than the limit"},
      {"a packet far over the largest message", service,
       [] {
         return bytesOnly(releaseCall().raw(std::string(kFxWireMaxPayload + 4096, 'x')).bytes());
       },
       "a message larger than the limit"},
      {"a header giving a length beyond the limit", service,
       [] { return bytesOnly(releaseCall().claimedLength(kFxWireMaxPayload + 1).bytes()); },
       "payload bytes"},
      {"an unknown kind", service, [] { return bytesOnly(releaseCall().rawKind(9).bytes()); },
       "unknown kind 9"},
      {"an unknown kind at the host", host,
       [] { return bytesOnly(releaseCall().rawKind(0).bytes()); }, "unknown kind 0"},
      {"an answer to a call nobody waits for", host,
       [] {
         return bytesOnly(
             WireBytes(K::Reply, O::CreateInstance, 99).tag(FxWireType::Bool).u8(1).bytes());
       },
       "an answer to call 99 that nobody waits for"},
      {"an answer at the service to a call it never made", service,
       [] {
         return bytesOnly(
             WireBytes(K::Reply, O::ApiForProtocol, 1).tag(FxWireType::Bool).u8(1).bytes());
       },
       "nobody waits for"},
      {"a call nested in a call nobody waits for", service,
       [] { return bytesOnly(releaseCall().parentID(77).bytes()); }, "nested in call 77"},
      {"a second hello", service,
       [] {
         // The test sends no hello before this one: a started channel already takes any hello as a
         // second one. The version is the current one, so only the timing is wrong.
         return bytesOnly(WireBytes(K::Hello, O::None)
                              .tag(FxWireType::U32)
                              .u32(kFxWireVersion)
                              .tag(FxWireType::Bool)
                              .u8(0)
                              .bytes());
       },
       "a second hello"},
      {"a log line sent to the service", service,
       [] {
         return bytesOnly(WireBytes(K::Log, O::None).tag(FxWireType::String).text("x").bytes());
       },
       "does not take"},
      {"a message cut short of its header's length", service,
       [] { return bytesOnly(releaseCall().claimedLength(9).cut(3).bytes()); },
       "gives 9 payload bytes, the message has 6"},
      {"a value cut short", service, [] { return bytesOnly(releaseCall().cut(3).bytes()); },
       "ends inside a value"},
      {"an fd attached where no tile names one", service,
       [] { return withFds(releaseCall().fdCount(1).bytes(), one(surfaceFd())); },
       "an fd that no tile names"},
      {"an fd the header does not count", service,
       [] { return withFds(releaseCall().bytes(), one(surfaceFd())); }, "gives 0 fds"},
      {"an fd on an answer", host,
       [] {
         // Nobody waits for call 1 either, yet the reason expected is the fd: the fds are checked
         // against the tiles before the answer is matched to a call.
         return withFds(WireBytes(K::Reply, O::CreateInstance, 1)
                            .fdCount(1)
                            .tag(FxWireType::Bool)
                            .u8(1)
                            .bytes(),
                        one(surfaceFd()));
       },
       "an fd that no tile names"},
      {"a tile naming a slot without an fd", service,
       [] { return bytesOnly(renderCall({0}, -1, 0).bytes()); }, "does not carry"},
      {"a pipe for a surface", service, [] { return withFds(oneTile(), one(pipeReadEnd())); },
       "fd 0 of RenderDestinationImage is not a sealed surface"},
      {"an unsealed copy of a surface", service,
       [] { return withFds(oneTile(), one(surfaceCopy(surfaceFileSize(), false))); },
       "is not a sealed surface"},
      {"a sealed memfd too small for a surface's header", service,
       [] { return withFds(oneTile(), one(surfaceCopy(16, true))); }, "is not a sealed surface"},
      {"a sealed surface file cut short of its pixels", service,
       [] { return withFds(oneTile(), one(surfaceCopy(surfaceFileSize() - 1, true))); },
       "is not a sealed surface"},
      {"a bad surface after a sound one", service,
       [] {
         // The sound surface is fd 0 and the pipe fd 1, and the refusal must name fd 1. The count
         // of open fds in the test then shows whether the sound one was closed too.
         std::vector<UniqueFd> fds = surfaceFds(1);
         fds.push_back(pipeReadEnd());
         return withFds(renderCall({0}, 1, 2).bytes(), std::move(fds));
       },
       "fd 1 of RenderDestinationImage"},
      {"more fds than a message may carry", service, [many] { return many(kFxWireMaxFds + 1); },
       "more than a message may carry"},
      {"more fds than the reader has room for", service, [many] { return many(kFxWireMaxFds + 3); },
       "more fds than a message may carry"},
  };
}

class ChannelRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }
};

TEST_F(ChannelRefusalTest, ABadPacketIsRefusedOnceAndEndsTheConnectionCleanly) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    // Taken before the socket pair exists and compared after RawPeer is gone, so the channel's
    // end, the peer's end and the fds passed must all be closed by then.
    const size_t fdsBefore = fxwiretest::openFdCount();
    Log::Capture capture;
    {
      RawPeer raw(row.side);
      {
        Packet packet = row.packet();
        std::vector<int> fds;
        for (const UniqueFd& fd : packet.fds) {
          ASSERT_TRUE(fd) << "the row's fd was not made";
          fds.push_back(fd.get());
        }
        ASSERT_TRUE(fxwiretest::sendPacket(raw.peer(), packet.bytes, fds));
      }  // the peer's own copies of the fds go here

      ASSERT_TRUE(waitUntil([&] { return raw.ended(); }));
      EXPECT_TRUE(raw.refused());
      EXPECT_NE(raw.reason().find(row.reason), std::string::npos) << raw.reason();
      EXPECT_EQ(raw.served(), 0);
      // The peer sees the connection end, with nothing before it.
      EXPECT_EQ(fxwiretest::receivePacket(raw.peer()), fxwiretest::Arrival::EndOfStream);
      EXPECT_TRUE(raw.channel().isClosed());
    }
    EXPECT_EQ(fxwiretest::openFdCount(), fdsBefore) << "an fd stayed open";
    const std::string from = row.side == FxWireSide::Service ? "the host" : "the service";
    const auto lines = capture.linesStartingWith("TARVELFCP channel: refused");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the line
    // begins with the text, npos otherwise.
    EXPECT_EQ(lines[0].rfind("TARVELFCP channel: refused a message from " + from + ": ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(row.reason), std::string::npos) << lines[0];
  }
}

// One bad answer must fail the call it names and the two others as well, with the same reason, and
// log one line in all.
TEST_F(ChannelRefusalTest, ARefusalFailsEveryWaitingCall) {
  Log::Capture capture;
  RawPeer raw(FxWireSide::Host);
  constexpr int kCallers = 3;
  // Declared after raw: futures from std::async block in their destructor until the call returns,
  // and the channel must still be there for it.
  std::vector<std::future<FxCallResult>> waiting;
  for (int i = 0; i < kCallers; ++i) {
    // std::launch::async is needed because a deferred call would not start until get(), and the
    // peer below would wait for packets that never come.
    waiting.push_back(std::async(std::launch::async, [&raw, i] {
      return raw.channel().call(
          FxWireOp::ParameterChanged,
          FxWireArgs{}.add(uint64_t(i)).add(uint32_t(3)).add(kCMTimeZero).add(true));
    }));
  }
  // The peer takes the three calls, then answers one of them as if it were another op.
  uint64_t callID = 0;
  // The callers may arrive in any order, so callID ends up as that of whichever came last. Reading
  // three packets makes sure that no call is still to be sent when the answer goes out.
  for (int i = 0; i < kCallers; ++i) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(fxwiretest::receivePacket(raw.peer(), &bytes), fxwiretest::Arrival::Packet);
    auto decoded = fxWireDecode(bytes, 0, FxWireSide::Service);
    ASSERT_TRUE(std::holds_alternative<FxWireMessage>(decoded));
    callID = std::get<FxWireMessage>(decoded).header.callID;
  }
  // The ID belongs to a waiting call, so the answer finds its call and is refused for its op
  // alone.
  const auto answer = WireBytes(FxWireKind::Reply, FxWireOp::AddedToDocument, callID).bytes();
  ASSERT_TRUE(fxwiretest::sendPacket(raw.peer(), answer));

  for (auto& call : waiting) {
    ASSERT_EQ(call.wait_for(kFaultDeadline), std::future_status::ready) << "a call hangs";
    const FxCallResult r = call.get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.failure.find("an answer of AddedToDocument to a call of ParameterChanged"),
              std::string::npos)
        << r.failure;
  }
  EXPECT_EQ(capture.linesStartingWith("TARVELFCP channel: refused").size(), 1u);
  // The waiting calls are told first, the closed handler after them.
  EXPECT_TRUE(waitUntil([&] { return raw.ended(); }));
  EXPECT_EQ(raw.endings(), 1);
  EXPECT_EQ(fxwiretest::receivePacket(raw.peer()), fxwiretest::Arrival::EndOfStream);
}

}  // namespace
