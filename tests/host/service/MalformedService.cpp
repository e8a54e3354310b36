// tarvel-malformed-service: a fake effect service for the host's tests. It takes the host's
// hello on standard input and answers it as TarvelFCP does, takes the host's first call, and
// answers that with the message TARVEL_MALFORMED_ANSWER names, one the host must refuse. Then
// it stays, deaf to the host, until it is killed (or two minutes have passed).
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
  const char* kind = std::getenv("TARVEL_MALFORMED_ANSWER");
  if (!answerBadly(kind != nullptr ? kind : "", call.message->header)) return 7;
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
