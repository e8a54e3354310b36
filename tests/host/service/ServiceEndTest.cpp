// The host ends the service by dropping it: the instances go first, one by one as the host drops
// them (their teardown lines come back to the host in that order), then the connection closes
// and the service exits and is collected.
#include "ServiceFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

using namespace TarvelHost;

namespace {

// The addresses of the instances the lines name ("inst=0x..."), in log order.
std::vector<std::string> instancesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> addresses;
  for (const std::string& line : lines) {
    const size_t at = line.find("inst=");
    if (at != std::string::npos) addresses.push_back(line.substr(at + 5));
  }
  return addresses;
}

using ServiceEnd = ServiceTest;

TEST_F(ServiceEnd, DroppingTheServiceEndsItsProcessAfterItsInstancesWentInTheOrderDropped) {
  const std::vector<ClipID> clips = {addLinkedClip("Main"), addLinkedClip("Grid"),
                                     addLinkedClip("Dot")};
  for (const ClipID clip : clips) ASSERT_TRUE(host->renderFrame(clip, kServiceTime).ok);
  const pid_t pid = service->status().processID;
  ASSERT_GT(pid, 0);
  const std::vector<std::string> made = instancesOf(log.linesStartingWith("TARVELFCP init inst="));
  ASSERT_EQ(made.size(), clips.size()) << "the service's lines do not reach the host";

  // Each instance's teardown line comes back before the host's call that released it returns;
  // the last one goes with the host model.
  for (size_t i = 0; i + 1 < clips.size(); ++i) {
    host->removeClip(clips[i]);
    EXPECT_EQ(instancesOf(log.linesStartingWith("TARVELFCP dealloc inst=")),
              std::vector<std::string>(made.begin(), made.begin() + std::ptrdiff_t(i) + 1));
  }
  host.reset();
  EXPECT_EQ(instancesOf(log.linesStartingWith("TARVELFCP dealloc inst=")), made);
  const EffectServiceStatus idle = service->status();
  EXPECT_EQ(idle.instances, 0u);
  EXPECT_EQ(idle.processID, pid) << "the service ended before it was dropped";

  service.reset();
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "the service was not collected";
  EXPECT_EQ(ECHILD, errno);
  EXPECT_NE(0, ::kill(pid, 0)) << "the service still runs";
  // Asked to end, it exited with status 0: nothing to say.
  EXPECT_EQ(hostLines(), std::vector<std::string>{});
}

}  // namespace
