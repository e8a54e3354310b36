/*
 * Puts a test in control of the surroundings a link client meets: its environment, a socket whose
 * listen queue and reply the test decides, and a process with a given name. A queue filled here
 * stays full until it is drained or the socket is closed, which is what can release a client stuck
 * in connect. The destructors undo what was set up.
 */
#include <tarvel/testing/LinkTestSupport.h>

#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/wire/LinkWire.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    hadPrevious_ = true;
    previous_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadPrevious_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TestSocket::TestSocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict bound leaves room for the terminating zero: with Linux's 108-byte sun_path, the
  // longest accepted path has 107 bytes. A longer one leaves bound() false.
  if (path_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TestSocket::~TestSocket() {
  close();
  if (bound_) ::unlink(path_.c_str());
}

void TestSocket::listen(int backlog) { ::listen(fd_, backlog); }

bool TestSocket::fillQueue() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  // Far more than any backlog this class is given: a queue that takes them all is not filling.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client < 0) return false;
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      waiting_.push_back(client);
      continue;
    }
    // Taken before close(), which may overwrite errno. A non-blocking Unix-domain connect reports
    // a full queue as EAGAIN; any other error, such as a refusal before listen(), returns false.
    const int error = errno;
    ::close(client);
    return error == EAGAIN;
  }
  return false;
}

void TestSocket::drainQueue() {
  for (const int client : waiting_) {
    // The client end goes first: the connection is then accepted already closed.
    ::close(client);
    // The zero timeout keeps accept4() from blocking when no connection is pending.
    pollfd pending{fd_, POLLIN, 0};
    if (::poll(&pending, 1, 0) == 1) {
      const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) ::close(accepted);
    }
  }
  waiting_.clear();
}

void TestSocket::close() {
  drainQueue();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TestSocket::answerOnce(const std::string& reply) {
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return {};
  // A header that arrives incomplete gives an empty result, and an incomplete payload gives the
  // header alone. The reply is sent in both cases.
  LinkRequestHeader header;
  std::string request;
  if (Tarvel::receiveAll(client, &header, sizeof header)) {
    request.assign(reinterpret_cast<const char*>(&header), sizeof header);
    std::string payload(header.payloadLength, '\0');
    if (Tarvel::receiveAll(client, payload.data(), payload.size())) request += payload;
  }
  (void)Tarvel::sendAll(client, reply.data(), reply.size());
  ::close(client);
  return request;
}

bool endsWithoutHanging(const std::function<void()>& operation,
                        const std::function<void()>& release) {
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    operation();
    ended = true;
  });
  const bool inTime = Tarvel::Testing::waitUntil([&] { return ended.load(); });
  // The runner refers to locals of this function and must be joined before it returns, so a hung
  // operation has to be released first.
  if (!inTime) release();
  runner.join();
  return inTime;
}

NamedProcess::NamedProcess(const char* name) {
  // The child writes one byte when it is ready. The parent closes its own write end before
  // reading, so a child that dies early gives end of file instead of an endless wait.
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    (void)!::write(ready[1], "r", 1);
    ::close_range(3, ~0u, 0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  // The name is set before the child answers, so the first look at the process list sees it.
  if (pid_ < 0 || ::read(ready[0], &c, 1) != 1) pid_ = -1;
  ::close(ready[0]);
}

NamedProcess::~NamedProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}
