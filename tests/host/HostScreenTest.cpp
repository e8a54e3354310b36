// The host's screen as the service reads it, through the window list and the running
// applications: the host's own window in front from the start, another application's or none
// when the host says so, each application a process of its own, and the screen file.
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/windows/CGWindowList.h>
#include <tarvel/windows/NSRunningApplication.h>
#include <tarvel/windows/WindowServer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>

using namespace TarvelHost;

namespace {

constexpr CGWindowListOption kOnScreen =
    kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements;

// The owner of the frontmost ordinary window as the service finds it; absent without one.
struct FrontOwner {
  pid_t pid = 0;
  std::optional<std::string> bundle;
  bool registered = false;  // the application registry knows the process
};

std::optional<FrontOwner> frontOwner() {
  const auto list = CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID);
  if (!list) return std::nullopt;
  for (const CGWindowInfo& window : *list) {
    if (window.kCGWindowLayer.value_or(0) != 0) continue;
    FrontOwner owner;
    owner.pid = pid_t(window.kCGWindowOwnerPID.value_or(0));
    if (auto app = NSRunningApplication::runningApplicationWithProcessIdentifier(owner.pid)) {
      owner.registered = true;
      owner.bundle = app->bundleIdentifier();
    }
    return owner;
  }
  return std::nullopt;
}

class HostScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }
  HostModel host{nullptr};
};

TEST_F(HostScreenTest, TheHostsOwnWindowIsInFrontFromTheStart) {
  const auto owner = frontOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  ASSERT_TRUE(owner->registered);
  EXPECT_EQ(owner->bundle, std::optional<std::string>("com.apple.FinalCut"));
  EXPECT_EQ(host.frontApplication(), FrontApplication::host());
  // A window that is no ordinary one lies in front of it, as a status window does.
  const auto list = CGWindowListCopyWindowInfo(kOnScreen, kCGNullWindowID);
  ASSERT_TRUE(list && !list->empty());
  EXPECT_NE(list->front().kCGWindowLayer.value_or(0), 0);
}

TEST_F(HostScreenTest, TheFrontWindowBelongsToTheApplicationBroughtToTheFront) {
  const struct {
    const char* name;
    FrontApplication front;
    bool hostPID;                       // the host's own process owns it
    std::optional<std::string> bundle;  // of the owner
    bool ordinaryWindow;
  } rows[] = {
      {"another application", FrontApplication::application("com.adobe.AfterEffects"), false,
       "com.adobe.AfterEffects", true},
      {"one without a bundle identifier", FrontApplication::application(std::nullopt), false,
       std::nullopt, true},
      {"the host again", FrontApplication::host(), true, "com.apple.FinalCut", true},
      {"no ordinary window", FrontApplication::noWindow(), false, std::nullopt, false},
      {"a bundle that merely begins like the host's",
       FrontApplication::application("com.apple.FinalCutTrial"), false, "com.apple.FinalCutTrial",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.setFrontApplication(row.front);
    EXPECT_EQ(host.frontApplication(), row.front);
    const auto owner = frontOwner();
    ASSERT_EQ(owner.has_value(), row.ordinaryWindow);
    if (!owner) continue;
    EXPECT_EQ(owner->pid == ::getpid(), row.hostPID);
    EXPECT_TRUE(owner->registered);
    EXPECT_EQ(owner->bundle, row.bundle);
  }
}

TEST_F(HostScreenTest, EachApplicationRunsAsAProcessOfItsOwnForTheHostsLife) {
  host.setFrontApplication(FrontApplication::application("com.adobe.AfterEffects"));
  const pid_t afterEffects = frontOwner()->pid;
  host.setFrontApplication(FrontApplication::application("com.apple.Safari"));
  const pid_t safari = frontOwner()->pid;
  host.setFrontApplication(FrontApplication::application(std::nullopt));
  const pid_t anonymous = frontOwner()->pid;
  host.setFrontApplication(FrontApplication::application("com.adobe.AfterEffects"));
  EXPECT_EQ(frontOwner()->pid, afterEffects);
  EXPECT_EQ(host.applicationProcessID("com.adobe.AfterEffects"), afterEffects);
  const std::set<pid_t> pids{afterEffects, safari, anonymous, ::getpid()};
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_GT(afterEffects, 0);
  // Applications stay registered once they ran, in front or not.
  const auto safariApp = NSRunningApplication::runningApplicationWithProcessIdentifier(safari);
  ASSERT_TRUE(safariApp);
  EXPECT_EQ(safariApp->bundleIdentifier(), std::optional<std::string>("com.apple.Safari"));
}

TEST_F(HostScreenTest, TheScreenFileFollowsTheFrontApplication) {
  Tarvel::Testing::TempDir dir("tarvel-screen");
  const std::string path = dir.file("screen.json");
  ASSERT_TRUE(host.setScreenFile(path));
  host.setFrontApplication(FrontApplication::application("com.adobe.AfterEffects"));
  const pid_t afterEffects = host.applicationProcessID("com.adobe.AfterEffects");

  // A service in a process of its own reads the file: here, this process once nothing is
  // published in it.
  WindowServer::unpublish();
  ASSERT_EQ(::setenv(WindowServer::kScreenFileVariable, path.c_str(), 1), 0);
  auto owner = frontOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, afterEffects);
  EXPECT_EQ(owner->bundle, std::optional<std::string>("com.adobe.AfterEffects"));

  host.setFrontApplication(FrontApplication::host());
  WindowServer::unpublish();
  owner = frontOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_EQ(owner->bundle, std::optional<std::string>("com.apple.FinalCut"));

  // No file any more: the last one written stays as it was.
  ASSERT_TRUE(host.setScreenFile(std::nullopt));
  host.setFrontApplication(FrontApplication::noWindow());
  WindowServer::unpublish();
  owner = frontOwner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  ASSERT_EQ(::unsetenv(WindowServer::kScreenFileVariable), 0);
  host.setFrontApplication(FrontApplication::host());
}

TEST_F(HostScreenTest, AScreenFileThatCannotBeWrittenIsSaid) {
  EXPECT_FALSE(host.setScreenFile("/nonexistent-folder/screen.json"));
  // The screen of this process is published all the same.
  EXPECT_EQ(frontOwner()->pid, ::getpid());
  EXPECT_TRUE(host.setScreenFile(std::nullopt));
}

}  // namespace
