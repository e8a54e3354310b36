// tarvel-malformed-service: a fake effect service for the host's tests. It takes the host's
// hello on standard input and answers it as TarvelFCP does, takes the host's first call, and
// answers that with the message TARVEL_MALFORMED_ANSWER names, one the host must refuse. Then
// it stays, deaf to the host, until it is killed (or two minutes have passed).
// With TARVEL_FAKE_BEGINS=nested or lane it makes the instance instead, and at the host's next
// call begins an undo group and a parameter action of it (nested in that call, or from a
// thread of its own) and ends at once, leaving both open.
#include <tarvel/fxwire/FxChannel.h>
#include <tarvel/fxwire/FxWireCodec.h>
#include <tarvel/fxwire/FxWireProtocol.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kHost = STDIN_FILENO;

bool sendRaw(const std::vector<uint8_t>& bytes) {
  return ::send(kHost, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::vector<uint8_t> encoded(FxWireHeader header, const FxWireArgs& args, size_t fdCount = 0) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!fxWireEncode(header, args, fdCount, &bytes, &reason)) std::exit(6);
  return bytes;
}

FxWireHeader replyTo(const FxWireHeader& call) {
  FxWireHeader reply;
  reply.kind = FxWireKind::Reply;
  reply.op = call.op;
  reply.callID = call.callID;
  return reply;
}

// Sends the answer `kind` names to the host's call; false for a name it does not know.
bool answerBadly(const std::string& kind, const FxWireHeader& call) {
  const FxWireArgs made = FxWireArgs{}.add(true);
  std::string reason;
  if (kind == "truncated") {
    std::vector<uint8_t> bytes = encoded(replyTo(call), made);
    bytes.resize(kFxWireHeaderSize / 2);
    return sendRaw(bytes);
  }
  if (kind == "unknown-kind") {
    std::vector<uint8_t> bytes = encoded(replyTo(call), made);
    bytes[0] = 9;  // the kind, a little-endian u16 at the header's start
    bytes[1] = 0;
    return sendRaw(bytes);
  }
  if (kind == "oversized") {
    std::vector<uint8_t> bytes = encoded(replyTo(call), made);
    bytes.resize(kFxWireHeaderSize + kFxWireMaxPayload + 64, 0);
    return sendRaw(bytes);
  }
  if (kind == "stray-reply") {
    FxWireHeader header = replyTo(call);
    header.callID += 1000;
    return FxChannel::sendMessage(kHost, header, made, {}, &reason);
  }
  if (kind == "wrong-types") {
    return FxChannel::sendMessage(kHost, replyTo(call), FxWireArgs{}.add(std::string("yes")), {},
                                  &reason);
  }
  if (kind == "host-call") {
    // A call only the host may make, as if the service made an instance in the host.
    FxWireHeader header;
    header.kind = FxWireKind::Call;
    header.op = FxWireOp::CreateInstance;
    header.callID = 1;
    header.lane = 1;
    return FxChannel::sendMessage(kHost, header,
                                  FxWireArgs{}.add(uint64_t{1}).add(std::string("TarvelFCPPlugIn")),
                                  {}, &reason);
  }
  if (kind == "stray-fd") {
    // The right answer, with an fd that no tile of it names.
    int pipe[2];
    if (::pipe(pipe) != 0) return false;
    const int fds[] = {pipe[0]};
    const bool sent = FxChannel::sendMessage(kHost, replyTo(call), made, fds, &reason);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return sent;
  }
  return false;
}

}  // namespace

// Waits for the host's answer to call `callID`, the host's pings aside; false when none comes.
bool awaitReply(uint64_t callID) {
  for (;;) {
    const FxReceived got = FxChannel::receiveMessage(kHost, FxWireSide::Service, 30000);
    if (!got.message) return false;
    if (got.message->header.kind == FxWireKind::Reply && got.message->header.callID == callID) {
      return true;
    }
  }
}

int beginAndEnd(bool nested, const FxWireMessage& create) {
  const uint64_t instance = create.args.u64(0);
  std::string reason;
  if (!FxChannel::sendMessage(kHost, replyTo(create.header), FxWireArgs{}.add(true), {}, &reason)) {
    return 8;
  }
  FxReceived next;
  do {
    next = FxChannel::receiveMessage(kHost, FxWireSide::Service, 30000);
    if (!next.message) return 9;
  } while (next.message->header.kind != FxWireKind::Call);
  const struct {
    FxWireOp op;
    FxWireArgs args;
  } begins[] = {
      {FxWireOp::StartUndoGroup, FxWireArgs{}.add(instance).add(std::string("Fake"))},
      {FxWireOp::StartAction, FxWireArgs{}.add(instance).add(instance)},
  };
  uint64_t callID = 1;
  for (const auto& begin : begins) {
    FxWireHeader header;
    header.kind = FxWireKind::Call;
    header.op = begin.op;
    header.callID = callID;
    header.parentID = nested ? next.message->header.callID : 0;
    header.lane = 7;
    if (!FxChannel::sendMessage(kHost, header, begin.args, {}, &reason)) return 10;
    if (!awaitReply(callID++)) return 11;
  }
  return 0;
}

int main() {
  const FxReceived hello = FxChannel::receiveMessage(kHost, FxWireSide::Service, 30000);
  if (!hello.message || hello.message->header.kind != FxWireKind::Hello) return 3;
  FxWireHeader header;
  header.kind = FxWireKind::Hello;
  std::string reason;
  const std::vector<std::string> classes = {"TarvelFCPPlugIn"};
  if (!FxChannel::sendMessage(kHost, header, FxWireArgs{}.add(kFxWireVersion).add(classes), {},
                              &reason)) {
    return 4;
  }
  const FxReceived call = FxChannel::receiveMessage(kHost, FxWireSide::Service, 30000);
  if (!call.message) return 5;
  if (const char* begins = std::getenv("TARVEL_FAKE_BEGINS")) {
    return beginAndEnd(std::string(begins) == "nested", *call.message);
  }
  const char* kind = std::getenv("TARVEL_MALFORMED_ANSWER");
  if (!answerBadly(kind != nullptr ? kind : "", call.message->header)) return 7;
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
