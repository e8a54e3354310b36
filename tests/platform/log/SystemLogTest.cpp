// The system log's in-process sink: what a test or the host stand-in sees of each line.
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

class SystemLog : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }
  void TearDown() override { Log::setSyslogEnabled(true); }
};

TEST_F(SystemLog, LinesArriveWholeWithoutTrailingNewlines) {
  Log::Capture capture;
  Log::systemLog("TARVELFCP init inst=%p n=%d", static_cast<void*>(nullptr), 7);
  Log::systemLog("TARVELFCP state\n\n");
  const std::string longText(5000, 'x');  // longer than the formatting buffer on the stack
  Log::systemLog("TARVELFCP long %s end", longText.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TARVELFCP init inst=(nil) n=7");
  EXPECT_EQ(lines[1], "TARVELFCP state");
  EXPECT_EQ(lines[2], "TARVELFCP long " + longText + " end");
  EXPECT_EQ(capture.linesStartingWith("TARVELFCP st"), std::vector<std::string>{"TARVELFCP state"});
}

TEST_F(SystemLog, ACaptureRestoresTheSinkBeforeIt) {
  Log::Capture outer;
  {
    Log::Capture inner;
    Log::systemLog("TARVELFCP one");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  Log::systemLog("TARVELFCP two");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"TARVELFCP two"});
}

// Error paths and destructors log last: a sink that fails loses its line, the caller goes on.
TEST_F(SystemLog, ASinkThatThrowsDoesNotReachTheCaller) {
  int calls = 0;
  Log::setSink([&calls](std::string_view) {
    ++calls;
    throw std::bad_alloc();
  });
  EXPECT_NO_THROW(Log::systemLog("TARVELFCP lost"));
  EXPECT_EQ(calls, 1);
  {
    Log::Capture after;  // the failed call left the sink lock free
    Log::systemLog("TARVELFCP kept");
    EXPECT_EQ(after.lines(), std::vector<std::string>{"TARVELFCP kept"});
  }
  Log::setSink({});
}

TEST_F(SystemLog, ManyThreadsLoseNoLine) {
  Log::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log::systemLog("TARVELFCP t=%d i=%d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.lines().size(), 1600u);
}

}  // namespace
