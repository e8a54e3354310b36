// The link transport: where the socket lives, the comp address, status texts, the error
// buffer, the receive loop, path limits and busy detection.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Checks the link's helpers one at a time, with no After Effects and no server behind them. The
// path, address and status tests compare plain return values. The error buffer is seen through
// TarvelFetchRevision calls whose arguments are refused, and the send and receive loops run over a
// local socketpair on a single thread, which works because the few bytes sent fit in the socket's
// buffer before anyone reads them.
TEST(SocketPath, ComesFromTheEnvironment) {
  struct Row {
    const char* socket;  // null: unset
    const char* home;    // null: unset
    std::string want;
  };
  const Row rows[] = {
      {"/run/x.sock", "/home/u", "/run/x.sock"},
      {"relative/is/kept", "/home/u", "relative/is/kept"},
      {"", "/home/u", "/home/u/Library/Application Support/Corvinth/tarvel.sock"},
      {nullptr, "/home/u", "/home/u/Library/Application Support/Corvinth/tarvel.sock"},
      {nullptr, "", "/tmp/Library/Application Support/Corvinth/tarvel.sock"},
      {nullptr, nullptr, "/tmp/Library/Application Support/Corvinth/tarvel.sock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("TARVEL_SOCKET=") + (row.socket ? row.socket : "(unset)") +
                 " HOME=" + (row.home ? row.home : "(unset)"));
    // Both variables are restored at the end of each pass, so an unset row cannot see the value of
    // the row before it.
    ScopedEnv socket("TARVEL_SOCKET", row.socket);
    ScopedEnv home("HOME", row.home);
    EXPECT_EQ(Tarvel::defaultSocketPath(), row.want);
  }
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(Tarvel::Sys::supportDirectory(), "/h/Library/Application Support/Corvinth");
}

TEST(SourceAddress, JoinsCompAndProjectWithOneZeroByte) {
  EXPECT_EQ(Tarvel::sourceAddress("Main", ""), "Main");
  const std::string joined = Tarvel::sourceAddress("Main", "/p.aep");
  // 4 bytes of comp, 1 zero byte and 6 bytes of project make 11. With an empty project the zero
  // byte is left out too, as the first check shows.
  EXPECT_EQ(joined.size(), 11u);
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte after Main.
  EXPECT_EQ(joined, std::string("Main\0/p.aep", 11));
}

TEST(ProjectPath, Rule) {
  EXPECT_TRUE(Tarvel::validProjectPath(""));
  EXPECT_TRUE(Tarvel::validProjectPath("/p.aep"));
  // The slash counts towards the limit: 1 + 4095 = 4096 bytes pass, and one more is refused.
  EXPECT_TRUE(Tarvel::validProjectPath("/" + std::string(4095, 'a')));
  EXPECT_FALSE(Tarvel::validProjectPath("/" + std::string(4096, 'a')));
  EXPECT_FALSE(Tarvel::validProjectPath("p.aep"));
  // The length of 4 keeps the zero byte inside the string, so the rule is tested on the whole path
  // and not on "/p".
  EXPECT_FALSE(Tarvel::validProjectPath(std::string("/p\0q", 4)));
}

TEST(StatusText, Table) {
  // The rows also probe the edges of the known codes: -2000 and -2022 lie just outside the run
  // from -2001 to -2021 and read as unknown, while -2099 stands alone. Positive values, up to
  // INT32_MAX, share one text, so a new negative code needs its own row here and its own text.
  const std::pair<LinkStatus, const char*> rows[] = {
      {0, "ok"},
      {-2001, "no project open in After Effects"},
      {-2002, "composition not found"},
      {-2003, "several compositions share this name; set the item ID"},
      {-2004, "item is not a composition"},
      {-2005, "bad request"},
      {-2006, "time outside the composition"},
      {-2007, "cancelled"},
      {-2008, "After Effects did not answer in time"},
      {-2009, "composition changed during render"},
      {-2010, "unexpected AE world type"},
      {-2011, "frame too large"},
      {-2012, "composition version differs from the pinned version"},
      {-2013, "open the linked AEP in After Effects (Source project)"},
      {-2014, "operation ID was already used with different authoring inputs"},
      {-2015, "source must be a matching-format file-backed video with a valid trim"},
      {-2016, "project color scripting is unavailable"},
      {-2017, "project color engine is unsupported by this diagnostic"},
      {-2018, "fixed project color query failed"},
      {-2019, "working profile observation failed"},
      {-2020, "async carrier is not an identity source layer"},
      {-2021, "async carrier checkout is unavailable"},
      {-2099, "internal error"},
      {-1, "unknown error"},
      {-3, "unknown error"},
      {-2022, "unknown error"},
      {-2000, "unknown error"},
      {INT32_MIN, "unknown error"},
      {7, "After Effects error"},
      {INT32_MAX, "After Effects error"},
  };
  for (const auto& [status, text] : rows) {
    SCOPED_TRACE(status);
    EXPECT_STREQ(Tarvel::statusText(status), text);
  }
}

// The error-buffer rule, seen through an operation that fails before touching the socket.
TEST(ErrorBuffer, TruncatesTerminatesAndZeroFills) {
  char buffer[16];
  // Filling with x first makes the zero fill visible: "no comp" takes 7 bytes, and bytes 7 to 15
  // must have been overwritten with zeros.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(TarvelFetchRevision("", nullptr, nullptr, nullptr, buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "no comp");
  for (size_t i = std::strlen("no comp"); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;

  // "bad project path" is 16 bytes: a 16-byte buffer keeps 15 of them and the zero.
  std::memset(buffer, 'x', sizeof buffer);
  // The comp is valid here, so the call gets as far as the project path, which is refused for
  // lacking a leading slash.
  EXPECT_EQ(TarvelFetchRevision("Main", "relative", nullptr, nullptr, buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "bad project pat");

  // The array is one byte longer than the size passed, so the second byte shows any write past the
  // end. A size of 1 leaves room for the terminator only.
  char one[2] = {'x', 'y'};
  EXPECT_EQ(TarvelFetchRevision("", nullptr, nullptr, nullptr, one, 1), -1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 'y');

  // Size 0 means not even a terminator may be written. The array has none of its own, hence the
  // comparison by length.
  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(TarvelFetchRevision("", nullptr, nullptr, nullptr, untouched, 0), -1);
  EXPECT_EQ(std::string(untouched, 4), "abcd");
  // A null buffer must be left alone even when the size claims 256 bytes; the return value is
  // still -1.
  EXPECT_EQ(TarvelFetchRevision("", nullptr, nullptr, nullptr, nullptr, 256), -1);
}

class ReceiveAll : public LeakCheck::Test {};

TEST_F(ReceiveAll, ExactBytesZeroLengthAndEarlyClose) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char buffer[8] = {};
  // Nothing has been sent yet, so success here shows that a request for zero bytes is complete
  // without waiting for data.
  EXPECT_TRUE(Tarvel::receiveAll(pair[0], buffer, 0));

  ASSERT_TRUE(Tarvel::sendAll(pair[1], "abcdefgh", 8));
  EXPECT_TRUE(Tarvel::receiveAll(pair[0], buffer, 8));
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");

  // The 3 bytes stay readable after the close. The loop gets them, then meets the end of the
  // stream with 5 still to come, and must report failure rather than a short read.
  ASSERT_TRUE(Tarvel::sendAll(pair[1], "abc", 3));
  ::close(pair[1]);
  EXPECT_FALSE(Tarvel::receiveAll(pair[0], buffer, 8));
  ::close(pair[0]);
}

TEST_F(ReceiveAll, StopsAtTheReceiveTimeout) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // 50000 microseconds is 50 ms. The other end stays open and silent, so only this timeout can end
  // the call; without it the test would hang.
  timeval timeout{0, 50000};
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  char buffer[4];
  EXPECT_FALSE(Tarvel::receiveAll(pair[0], buffer, sizeof buffer));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(ReceiveAll, SendToAClosedPeerFailsWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[0]);
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
  EXPECT_FALSE(Tarvel::sendAll(pair[1], "abc", 3));
  ::close(pair[1]);
}

}  // namespace
