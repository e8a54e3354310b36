/*
 * Exercises the window list and the running-application lookup against a screen that the tests
 * supply themselves, either published in the process or written to a file named by an environment
 * variable. Each test starts with neither source in place, sets up what it needs, then queries and
 * compares the answers with its own data. Both sources live in process-wide state, so the fixture
 * clears them before a test and afterwards drops the published screen and puts the variable back.
 */
#include <tarvel/testing/TempDir.h>
#include <tarvel/windows/CGWindowList.h>
#include <tarvel/windows/NSRunningApplication.h>
#include <tarvel/windows/WindowServer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using WindowServer::Application;
using WindowServer::Screen;
using WindowServer::Window;

constexpr CGWindowListOption kOnScreen =
    kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;

// Every window and application differs, so a swapped or dropped entry shows.
Screen sampleScreen() {
  // Process 103 owns a window but has no application, while 102 has an application without a
  // bundle identifier, so a lookup must tell a missing process from a missing name. The layers run
  // 0, 25, -3, 0, so a list sorted by layer would show up as a wrong order.
  return Screen{
      {{0, 101}, {25, 102}, {-3, 103}, {0, 104}},
      {{101, "com.apple.FinalCut"}, {102, std::nullopt}, {104, "com.adobe.AfterEffects"}}};
}

class WindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before the variable is unset, because the pointer from getenv may not
    // outlive that change.
    if (const char* previous = std::getenv(WindowServer::kScreenFileVariable)) previous_ = previous;
    ::unsetenv(WindowServer::kScreenFileVariable);
    // Not the same as publishing std::nullopt, which counts as a published absence and would hide
    // a screen file.
    WindowServer::unpublish();
  }
  void TearDown() override {
    WindowServer::unpublish();
    if (previous_) {
      ::setenv(WindowServer::kScreenFileVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(WindowServer::kScreenFileVariable);
    }
  }
  void useScreenFile(const std::string& path) {
    ::setenv(WindowServer::kScreenFileVariable, path.c_str(), 1);
  }
  // A failed ASSERT in here only returns from this helper; the calling test carries on with its
  // next statement.
  static void expectScreen(const Screen& expected, const std::optional<Screen>& actual) {
    ASSERT_TRUE(actual);
    ASSERT_EQ(expected.windows.size(), actual->windows.size());
    for (size_t i = 0; i < expected.windows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(expected.windows[i].layer, actual->windows[i].layer);
      EXPECT_EQ(expected.windows[i].ownerPID, actual->windows[i].ownerPID);
    }
    ASSERT_EQ(expected.applications.size(), actual->applications.size());
    for (size_t i = 0; i < expected.applications.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(expected.applications[i].pid, actual->applications[i].pid);
      EXPECT_EQ(expected.applications[i].bundleIdentifier,
                actual->applications[i].bundleIdentifier);
    }
  }

  Tarvel::Testing::TempDir dir{"tarvel-windows"};

 private:
  std::optional<std::string> previous_;
};

TEST_F(WindowServerTest, TheWindowListIsThePublishedScreenFrontToBack) {
  WindowServer::publish(sampleScreen());
  const std::optional<CGWindowInfoList> list =
      CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID);
  ASSERT_TRUE(list);
  const Screen screen = sampleScreen();
  ASSERT_EQ(screen.windows.size(), list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(screen.windows[i].layer, (*list)[i].kCGWindowLayer);
    EXPECT_EQ(screen.windows[i].ownerPID, (*list)[i].kCGWindowOwnerPID);
  }
}

TEST_F(WindowServerTest, OnlyTheServicesQueryIsOfferedAndEveryQueryIsCounted) {
  WindowServer::publish(sampleScreen());
  struct Row {
    const char* name;
    CGWindowListOption option;
    CGWindowID relativeTo;
    bool answered;
  };
  const Row rows[] = {
      {"on screen, no desktop, relative to none", kOnScreen, kCGNullWindowID, true},
      {"on screen only", kCGWindowListOptionOnScreenOnly, kCGNullWindowID, false},
      {"no desktop only", kCGWindowListExcludeDesktopElements, kCGNullWindowID, false},
      {"relative to a window", kOnScreen, 7, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read afresh for each row, so the check is on an increase of one and earlier queries don't
    // matter. A refused query counts as well as an answered one.
    const uint64_t queries = WindowServer::windowListQueries();
    EXPECT_EQ(row.answered, CGWindowListCopyWindowInfo(row.option, row.relativeTo).has_value());
    EXPECT_EQ(queries + 1, WindowServer::windowListQueries());
  }
}

TEST_F(WindowServerTest, WithoutAScreenThereIsNoListAndNoApplication) {
  EXPECT_FALSE(CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID));
  EXPECT_EQ(nullptr, NSRunningApplication::runningApplicationWithProcessIdentifier(101));
  WindowServer::publish(std::nullopt);
  EXPECT_FALSE(CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID));
  // An empty screen differs from an absent one: the list exists and has no entries.
  WindowServer::publish(Screen{});
  const auto empty = CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WindowServerTest, RunningApplicationsByProcess) {
  WindowServer::publish(sampleScreen());
  struct Row {
    pid_t pid;
    bool running;
    std::optional<std::string> bundle;
  };
  // Owning a window is not enough to be running: 103 does and still gives null, as does the
  // unknown 0. For 102 the application is found and only its bundle identifier is absent.
  const Row rows[] = {{101, true, "com.apple.FinalCut"},
                      {102, true, std::nullopt},
                      {104, true, "com.adobe.AfterEffects"},
                      {103, false, std::nullopt},
                      {0, false, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid);
    const auto application = NSRunningApplication::runningApplicationWithProcessIdentifier(row.pid);
    ASSERT_EQ(row.running, application != nullptr);
    if (!application) continue;
    EXPECT_EQ(row.pid, application->processIdentifier());
    EXPECT_EQ(row.bundle, application->bundleIdentifier());
  }
}

// A service in a process of its own reads the screen the host wrote; a screen published in
// the process wins over the file.
TEST_F(WindowServerTest, AScreenFileReachesAnotherProcessAndThePublishedScreenWins) {
  const std::string path = dir.file("screen.json");
  ASSERT_TRUE(WindowServer::writeScreenFile(path, sampleScreen()));
  useScreenFile(path);
  expectScreen(sampleScreen(), WindowServer::currentScreen());
  const auto application = NSRunningApplication::runningApplicationWithProcessIdentifier(104);
  ASSERT_TRUE(application);
  EXPECT_EQ("com.adobe.AfterEffects", application->bundleIdentifier());

  const Screen own{{{0, 7}}, {{7, "com.apple.motionapp"}}};
  WindowServer::publish(own);
  expectScreen(own, WindowServer::currentScreen());
  WindowServer::publish(std::nullopt);
  EXPECT_FALSE(WindowServer::currentScreen()) << "a published absence wins too";
  WindowServer::unpublish();
  expectScreen(sampleScreen(), WindowServer::currentScreen());

  // Replaced whole: the reader sees the new screen.
  const Screen next{{{0, 8}}, {}};
  ASSERT_TRUE(WindowServer::writeScreenFile(path, next));
  expectScreen(next, WindowServer::currentScreen());
  // Writing an absent screen succeeds, and the reader then finds no screen even though the
  // variable still names the path.
  ASSERT_TRUE(WindowServer::writeScreenFile(path, std::nullopt));
  EXPECT_FALSE(WindowServer::currentScreen());
}

TEST_F(WindowServerTest, AScreenFileThatCannotBeReadGivesNoList) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // absent: no file
  };
  const Row rows[] = {{"no file", std::nullopt},
                      {"not JSON", "{windows: "},
                      {"not an object", "[1, 2]"},
                      {"empty", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("bad.json");
    // The rows share one path, so a file left by an earlier row must go, or the no-file case would
    // depend on its place in the table.
    std::filesystem::remove(path);
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the reads below. An empty string still creates a file, of zero length, unlike std::nullopt.
    if (row.content) std::ofstream(path) << *row.content;
    useScreenFile(path);
    EXPECT_FALSE(WindowServer::currentScreen());
    EXPECT_FALSE(CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID));
  }
}

TEST_F(WindowServerTest, AScreenFileInAMissingFolderIsNotWritten) {
  const std::string path = dir.file("missing/screen.json");
  EXPECT_FALSE(WindowServer::writeScreenFile(path, sampleScreen()));
  // The failed write must also leave nothing behind, neither the missing folder nor a partial
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
