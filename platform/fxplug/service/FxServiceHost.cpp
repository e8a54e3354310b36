#include "FxServiceHost.h"

#include "FxEndSignals.h"
#include "FxServiceSession.h"

#include <tarvel/fxplug/FxPrincipal.h>
#include <tarvel/fxwire/FxChannel.h>
#include <tarvel/log/SystemLog.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A pipe whose two ends close together when its last owner lets it go.
struct EndedPipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  EndedPipe() = default;
  EndedPipe(const EndedPipe&) = delete;
  EndedPipe& operator=(const EndedPipe&) = delete;
  ~EndedPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Waits until one of the fds is readable; false when only a failure of poll itself ended it.
int waitForEither(int first, int second) {
  for (;;) {
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (fds[0].revents != 0) return first;
    return second;
  }
}

// Takes the host's Hello and answers it; false when the host is not one this service speaks to.
bool greetHost(int socket, int endSignal) {
  if (waitForEither(socket, endSignal) != socket) return false;
  FxReceived hello = FxChannel::receiveMessage(socket, FxWireSide::Service, 0);
  if (!hello.message || hello.message->header.kind != FxWireKind::Hello) {
    Log::systemLog("TARVELFCP service: refused the host's first message: %s",
                   hello.message ? "it is not a hello" : hello.failure.c_str());
    return false;
  }
  const uint32_t version = hello.message->args.u32(0);
  FxWireHeader header;
  header.kind = FxWireKind::Hello;
  std::string reason;
  if (!FxChannel::sendMessage(socket, header,
                              FxWireArgs{}.add(kFxWireVersion).add(FxPrincipal::effectClassNames()),
                              {}, &reason)) {
    Log::systemLog("TARVELFCP service: could not answer the host: %s", reason.c_str());
    return false;
  }
  if (version != kFxWireVersion) {
    Log::systemLog("TARVELFCP service: the host speaks protocol version %u, this service %u",
                   version, kFxWireVersion);
    return false;
  }
  Log::setSyslogEnabled(hello.message->args.boolean(1));
  return true;
}

}  // namespace

bool fxStandardInputIsHostChannel() {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  if (::getsockname(STDIN_FILENO, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    return false;
  }
  return type == SOCK_SEQPACKET && address.ss_family == AF_UNIX;
}

void fxServeHostOnStandardInput() {
  const FxEndSignals signals;
  // The connection gets an fd of its own, and standard input becomes /dev/null, so that the
  // host sees the connection end as soon as this side closes it.
  UniqueFd socket(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!socket) return;
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::close(devNull);
  }
  if (!greetHost(socket.get(), signals.fd())) return;

  // The channel's reader says on this pipe that the connection ended. The handler owns the
  // pipe with this function, so that its end is never closed while the reader may still write
  // to it (a signal can end the wait first): it closes with the last of them.
  const auto ended = std::make_shared<EndedPipe>();
  if (!ended->open()) return;
  const auto session = std::make_shared<FxServiceSession>();
  FxChannel::Handlers handlers;
  handlers.serve = [session](FxIncomingCall& call) { return session->serve(call); };
  handlers.closed = [ended](const std::string&, bool) {
    const char byte = 1;
    (void)!::write(ended->write, &byte, 1);
  };
  auto channel = FxChannel::start(
      std::move(socket), FxWireSide::Service, std::move(handlers),
      [&session](const std::shared_ptr<FxChannel>& made) { session->setChannel(made); });
  Log::setSink([weak = std::weak_ptr<FxChannel>(channel)](std::string_view line) {
    if (const auto c = weak.lock()) c->postLog(line);
  });

  (void)waitForEither(ended->read, signals.fd());

  Log::setSink({});
  channel->close();
  session->tearDown();
  channel.reset();
}
