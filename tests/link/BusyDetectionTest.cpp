// Busy detection, which looks at the whole machine's process list: these tests start
// processes named "After Effects" (and one whose name only begins so), so they never run
// beside each other or beside other tests that read the process list.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>
#include <tarvel/testing/StandinFixture.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/wire/LinkWire.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// "At once" here means: without waiting for a busy After Effects, which for the frame fetch
// would last 120 s, or for a full listen queue to drain, which a blocking connect awaits
// forever. `operation` runs under a watchdog whose deadline (far below 120 s, far above any
// load) only such a wait reaches; `release` then ends the wait so that the test can go on
// and fail.
void expectAtOnce(const std::function<void()>& operation, const std::function<void()>& release) {
  EXPECT_TRUE(endsWithoutHanging(operation, release)) << "the operation waited";
}

class ConnectFailures : public LeakCheck::Test {
 protected:
  Tarvel::Testing::TempDir dir_{"tarvel-connect"};
  std::string path_ = dir_.file("s.sock");
};

TEST_F(ConnectFailures, MissingSocketFileIsNeverBusy) {
  NamedProcess afterEffects("After Effects");
  ASSERT_TRUE(afterEffects.running());
  ScopedEnv socket("TARVEL_SOCKET", path_.c_str());
  char error[256];
  const std::string missing = std::string("connect failed: ") + std::strerror(ENOENT);

  EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_EQ(std::string(error), missing);
  EXPECT_EQ(TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, nullptr, error, sizeof error), nullptr);
  EXPECT_EQ(std::string(error), missing + " " + path_);
  EXPECT_EQ(TarvelListCompsJSON(error, sizeof error), nullptr);
  EXPECT_EQ(std::string(error), missing);
}

TEST_F(ConnectFailures, RefusedWithoutAfterEffectsIsNotBusy) {
  TestSocket refusing(path_);
  ASSERT_TRUE(refusing.bound());
  // A process whose name only begins with "After Effects" does not count.
  NamedProcess helper("After Effects H");
  ASSERT_TRUE(helper.running());
  ScopedEnv socket("TARVEL_SOCKET", path_.c_str());
  char error[256];
  const std::string refused = std::string("connect failed: ") + std::strerror(ECONNREFUSED);

  EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_EQ(std::string(error), refused);
  EXPECT_EQ(TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, nullptr, error, sizeof error), nullptr);
  EXPECT_EQ(std::string(error), refused + " " + path_);
}

TEST_F(ConnectFailures, RefusedWhileAfterEffectsRunsIsBusyForTheProbeOnly) {
  TestSocket refusing(path_);
  ASSERT_TRUE(refusing.bound());
  NamedProcess afterEffects("After Effects");
  ASSERT_TRUE(afterEffects.running());
  ScopedEnv socket("TARVEL_SOCKET", path_.c_str());
  char error[256];

  // Listening ends a wait for the busy After Effects to come back.
  const auto release = [&] { refusing.listen(); };

  uint64_t session = 11, revision = 12;
  expectAtOnce(
      [&] {
        EXPECT_EQ(TarvelFetchRevision("Main", nullptr, &session, &revision, error, sizeof error),
                  -3);
      },
      release);
  EXPECT_STREQ(error, "After Effects is busy");
  EXPECT_EQ(session, 11u);
  EXPECT_EQ(revision, 12u);

  // The comp list and create-comp do not tell busy apart.
  expectAtOnce([&] { EXPECT_EQ(TarvelListCompsJSON(error, sizeof error), nullptr); }, release);
  EXPECT_EQ(std::string(error), std::string("connect failed: ") + std::strerror(ECONNREFUSED));
  expectAtOnce(
      [&] {
        EXPECT_EQ(
            TarvelCreateCompFromFile("C", "/p.aep", "/m.mov", 1, "0123456789abcdef0123456789abcdef",
                                     64, 64, 24, 1, 24, 24, nullptr, error, sizeof error),
            -1);
      },
      release);
  EXPECT_EQ(std::string(error), std::string("connect failed: ") + std::strerror(ECONNREFUSED));
}

TEST_F(ConnectFailures, SocketPathLimit) {
  // 103 bytes is the longest path that fits; 104 is refused before any connection.
  const std::string base = dir_.path().string() + "/";
  const std::string fits = base + std::string(103 - base.size(), 'a');
  const std::string tooLong = fits + "b";
  ASSERT_EQ(fits.size(), 103u);
  char error[256];
  {
    ScopedEnv socket("TARVEL_SOCKET", fits.c_str());
    TestSocket server(fits);
    ASSERT_TRUE(server.bound());
    server.listen();
    std::thread answer([&] { server.answerOnce(std::string(112, 'z')); });
    EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, nullptr, error, sizeof error), -1);
    answer.join();
    EXPECT_STREQ(error, "transport failed");
  }
  ScopedEnv socket("TARVEL_SOCKET", tooLong.c_str());
  EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "socket path too long");
  EXPECT_EQ(TarvelFetchFrame("Main", nullptr, 0, 1, 0, 0, nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "socket path too long");
  EXPECT_EQ(TarvelListCompsJSON(error, sizeof error), nullptr);
  EXPECT_STREQ(error, "socket path too long");
  const char id[] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(TarvelCreateCompFromFile("C", "/p.aep", "/m.mov", 1, id, 64, 64, 24, 1, 24, 24, nullptr,
                                     error, sizeof error),
            -1);
  EXPECT_STREQ(error, "socket path too long");
}

// A listener that does not accept, as a stopped or hung After Effects leaves its socket: its
// queue (backlog 0; one waiting connection fills it on Linux 6) is full. A blocking connect
// would wait for room without limit; the link reads a full queue as a refused connection.
// Each operation runs under a watchdog whose deadline only such a hang reaches; the watchdog
// then closes the listener, which ends the waiting connect.
class FullQueue : public ConnectFailures {
 protected:
  // The listener and its waiting connections live as long as the test: made before the leak
  // check looks.
  void SetUp() override {
    ASSERT_TRUE(listener_.bound());
    listener_.listen(0);
    ASSERT_TRUE(listener_.fillQueue());
    ConnectFailures::SetUp();
  }
  // Closing the listener ends a connect waiting for room.
  void runBounded(const std::function<void()>& operation) {
    expectAtOnce(operation, [&] { listener_.close(); });
  }

  TestSocket listener_{path_};
  ScopedEnv socket_{"TARVEL_SOCKET", path_.c_str()};
  const std::string refused_ = std::string("connect failed: ") + std::strerror(ECONNREFUSED);
};

constexpr char kOperationId[] = "0123456789abcdef0123456789abcdef";

TEST_F(FullQueue, WithoutAfterEffectsEveryOperationFailsAsRefused) {
  char error[256];
  runBounded([&] {
    EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, nullptr, error, sizeof error), -1);
  });
  EXPECT_EQ(std::string(error), refused_);
  runBounded([&] {
    EXPECT_EQ(TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, nullptr, error, sizeof error),
              nullptr);
  });
  EXPECT_EQ(std::string(error), refused_ + " " + path_);
  runBounded([&] { EXPECT_EQ(TarvelListCompsJSON(error, sizeof error), nullptr); });
  EXPECT_EQ(std::string(error), refused_);
  runBounded([&] {
    EXPECT_EQ(TarvelCreateCompFromFile("C", "/p.aep", "/m.mov", 1, kOperationId, 64, 64, 24, 1, 24,
                                       24, nullptr, error, sizeof error),
              -1);
  });
  EXPECT_EQ(std::string(error), refused_);
}

TEST_F(FullQueue, WhileAfterEffectsRunsTheProbeIsBusyAndTheRestRefused) {
  NamedProcess afterEffects("After Effects");
  ASSERT_TRUE(afterEffects.running());
  char error[256];
  uint64_t session = 11, revision = 12;
  runBounded([&] {
    EXPECT_EQ(TarvelFetchRevision("Main", nullptr, &session, &revision, error, sizeof error), -3);
  });
  EXPECT_STREQ(error, "After Effects is busy");
  EXPECT_EQ(session, 11u);
  EXPECT_EQ(revision, 12u);

  // Neither tells busy apart.
  runBounded([&] { EXPECT_EQ(TarvelListCompsJSON(error, sizeof error), nullptr); });
  EXPECT_EQ(std::string(error), refused_);
  runBounded([&] {
    EXPECT_EQ(TarvelCreateCompFromFile("C", "/p.aep", "/m.mov", 1, kOperationId, 64, 64, 24, 1, 24,
                                       24, nullptr, error, sizeof error),
              -1);
  });
  EXPECT_EQ(std::string(error), refused_);
}

TEST_F(ConnectFailures, AFrameWaitsForRoomInAFullQueueWhileAfterEffectsRuns) {
  TestSocket listener(path_);
  ASSERT_TRUE(listener.bound());
  listener.listen(0);
  ASSERT_TRUE(listener.fillQueue());
  NamedProcess afterEffects("After Effects");
  ASSERT_TRUE(afterEffects.running());
  ScopedEnv socket("TARVEL_SOCKET", path_.c_str());
  LinkReplyHeader reply;
  reply.status = kLinkStatusCompNotFound;
  // Room comes after a few of the frame's 250 ms retries; its connection is then answered.
  std::thread room([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    listener.drainQueue();
    listener.answerOnce(std::string(reinterpret_cast<const char*>(&reply), sizeof reply));
  });
  char error[256];
  FrameFetchInfo info;
  EXPECT_EQ(TarvelFetchFrame("Main", nullptr, 0, 24, 24, 1, &info, error, sizeof error), nullptr);
  room.join();
  EXPECT_STREQ(error, "composition not found") << "the frame reached the server once room came";
  EXPECT_EQ(info.status, kLinkStatusCompNotFound);
}

class BusyStandin : public StandinTest {};

TEST_F(BusyStandin, FrameWaitsForItAndThenFetches) {
  NamedProcess afterEffects("After Effects");
  ASSERT_TRUE(afterEffects.running());
  ASSERT_TRUE(server_->setBusy(true));
  std::thread wake([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(server_->setBusy(false));
  });
  char error_[256];
  FrameFetchInfo info_;
  std::unique_ptr<float, FreeDeleter> pixels(
      TarvelFetchFrame("Lower Third", nullptr, 12, 30, 30, 1, &info_, error_, sizeof error_));
  wake.join();
  ASSERT_TRUE(pixels) << error_;
  EXPECT_GE(info_.elapsedMs, 500.0) << "the busy wait counts in the elapsed time";

  // The probe does not wait: one refused connection reads as busy at once.
  ASSERT_TRUE(server_->setBusy(true));
  char error[256];
  expectAtOnce(
      [&] {
        EXPECT_EQ(
            TarvelFetchRevision("Lower Third", nullptr, nullptr, nullptr, error, sizeof error), -3);
      },
      [&] { EXPECT_TRUE(server_->setBusy(false)); });
  EXPECT_STREQ(error, "After Effects is busy");
  EXPECT_TRUE(server_->setBusy(false));
}

}  // namespace
