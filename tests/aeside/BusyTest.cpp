// Busy mode: connections are refused while the socket file stays.
#include "ServerFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aeside::test {
namespace {

// errno of a plain connect, 0 when it succeeds.
int connectError(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short of sun_path, so the path always ends
  // in a null byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // errno is read before the close below, which may overwrite it.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

using BusyMode = ServerTest;

TEST_F(BusyMode, RefusesConnectionsAndKeepsTheSocketFile) {
  startServer();
  // Three rounds show that busy mode can be entered and left repeatedly on one server.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server_->setBusy(true));
    EXPECT_TRUE(server_->busy());
    EXPECT_TRUE(std::filesystem::exists(socketPath_));
    // A refused connect means that the file is there and nobody listens; a missing file would give
    // ENOENT instead.
    EXPECT_EQ(connectError(socketPath_), ECONNREFUSED);

    std::string error;
    ASSERT_TRUE(server_->setBusy(false, &error)) << error;
    EXPECT_FALSE(server_->busy());
    // A complete request is answered, so the server listens again; busy() alone would not show
    // that.
    EXPECT_EQ(revision("Main").header.status, 0);
  }
}

TEST_F(BusyMode, StartsBusyWhenAsked) {
  ServerOptions options;
  options.busy = true;
  startServer({}, options);
  EXPECT_TRUE(server_->busy());
  EXPECT_EQ(connectError(socketPath_), ECONNREFUSED);
  ASSERT_TRUE(server_->setBusy(false));
  EXPECT_EQ(revision("Main").header.status, 0);
}

TEST_F(BusyMode, StopRemovesTheSocketFileAlsoWhenBusy) {
  startServer();
  ASSERT_TRUE(server_->setBusy(true));
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

}  // namespace
}  // namespace aeside::test
