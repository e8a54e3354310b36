// A service killed while it works: the host says so in one line, fails what waits on it, makes
// the clip's instance again in a new service from the clip's parameters (still linked, still
// watched), and neither side leaves a descriptor or a shared-memory object behind. Three endings
// within a minute, and the service stays down without the host losing what the user set.
#include "ServiceFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/testing/WaitUntil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <variant>
#include <vector>

using namespace TarvelHost;
using ::testing::StartsWith;

namespace {

constexpr char kKilled[] = "killed by signal 9 (Killed)";

// The value of one parameter, for messages.
std::string describeValue(const ParameterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  if (const auto* whole = std::get_if<int32_t>(&value)) return std::to_string(*whole);
  return std::to_string(std::get<double>(value));
}

// The host's line count of services that ended, of any pid.
size_t endingLineCount(const std::vector<std::string>& lines) {
  return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("TARVELFCP host: the effect service (pid ") &&
           line.find(") ended: ") != std::string::npos;
  }));
}

// What the host holds of its own, by kind: the stand-in of the After Effects side runs in this
// process too, and its connections (stream sockets) and cached frames (files in /dev/shm) come
// and go with its requests, so they are left out; the host's connections to services are the
// sequenced-packet sockets.
std::vector<std::string> hostHoldings() {
  std::vector<std::string> kinds;
  for (const std::string& fd : LeakCheck::openDescriptors()) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + fd;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string what(target, size_t(n));
    if (what.starts_with("/dev/shm/") || what.starts_with("/proc/")) continue;
    if (what.starts_with("socket:")) {
      int type = 0;
      socklen_t length = sizeof type;
      if (::getsockopt(std::stoi(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0) continue;
      if (type == SOCK_SEQPACKET) kinds.push_back("a connection to a service");
      continue;
    }
    kinds.push_back(what.starts_with("pipe:") ? "pipe" : what);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The process was collected by the host: no zombie of it is left to wait for.
void expectCollected(pid_t pid) {
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "pid " << pid;
  EXPECT_EQ(ECHILD, errno) << "pid " << pid;
}

// What the service is doing when it is killed: waiting in a frame fetch for a render of the
// host's, or in a revision probe of its watch. The stand-in delays the answer to the first such
// request past the kill.
struct KillMoment {
  const char* name;
  LinkOp delayedOp;
  std::chrono::milliseconds delay;
  bool renderWaits;
};

void PrintTo(const KillMoment& moment, std::ostream* out) { *out << moment.name; }

class ServiceKill : public ServiceTest, public ::testing::WithParamInterface<KillMoment> {};

TEST_P(ServiceKill, TheInstanceComesBackLinkedAndLiveAndNothingIsLeftBehind) {
  const KillMoment& moment = GetParam();
  server->setShmPolicy(aeside::ShmPolicy::Always);
  const ClipID clip = addLinkedClip("Main", 128, 72);
  RenderOptions options;
  options.tiles = 2;
  options.threads = 2;
  const RenderedFrame first = host->renderFrame(clip, kServiceTime, options);
  ASSERT_TRUE(first.ok) << first.failure;
  ASSERT_TRUE(waitForCurrentGeneration(clip, "Main"));
  host->waitUntilIdle();
  const pid_t firstPid = service->status().processID;
  ASSERT_GT(firstPid, 0);
  // The service after a render and its watch's first look, and the host beside it.
  const std::vector<std::string> serviceKinds = settledDescriptorKinds(firstPid);
  const std::vector<std::string> hostKinds = hostHoldings();
  const std::vector<HostParameter> linked = host->parameters(clip);

  const uint64_t requestsBefore = server->requestCount(moment.delayedOp);
  server->setFaults(faultsWith([&](aeside::Faults& f) {
    f.op = moment.delayedOp;
    f.requests = 1;
    f.replyDelay = moment.delay;
  }));
  std::future<RenderedFrame> waiting;
  if (moment.renderWaits) {
    // A frame not in the instance's cache: its tiles wait for the fetch.
    waiting = std::async(std::launch::async,
                         [&] { return host->renderFrame(clip, CMTimeMake(13, 25), options); });
  }
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] {
    return server->requestCount(moment.delayedOp) > requestsBefore;
  })) << "the service never asked";
  const pid_t killed = killService();
  ASSERT_EQ(killed, firstPid);

  if (waiting.valid()) {
    ASSERT_EQ(waiting.wait_for(Tarvel::Testing::kFaultDeadline), std::future_status::ready)
        << "the render still waits for the killed service";
    const RenderedFrame failed = waiting.get();
    EXPECT_FALSE(failed.ok);
    for (const TileRender& tile : failed.tiles) {
      EXPECT_FALSE(tile.ok);
      ASSERT_TRUE(tile.error.has_value());
      EXPECT_THAT(std::string(tile.error->message.view()),
                  StartsWith("the effect service is not running: "));
    }
  }
  EXPECT_EQ(waitForEndingLines(killed, kKilled), 1u);
  ASSERT_TRUE(waitForRecovery(2));
  EXPECT_EQ(endingLineCount(hostLines()), 1u);
  expectCollected(killed);
  const EffectServiceStatus status = service->status();
  EXPECT_EQ(status.endings, 1u);
  EXPECT_FALSE(status.stayedDown);
  EXPECT_THAT(status.lastEnding, StartsWith(kKilled));
  const pid_t secondPid = status.processID;
  EXPECT_GT(secondPid, 0);
  EXPECT_NE(secondPid, killed);

  // Still linked: the clip's link and generation are as they were. Parameter 1 holds the key
  // of the popup the new instance built (a key of its own process's menu table), and the popup
  // shows the linked comp first again.
  const std::vector<HostParameter> recovered = host->parameters(clip);
  ASSERT_EQ(recovered.size(), linked.size());
  for (const uint32_t id : {kTarvelParamGeneration, kTarvelParamAEComp, kTarvelParamAEProject}) {
    SCOPED_TRACE("parameter " + std::to_string(id));
    EXPECT_EQ(describeValue(recovered[id - 1].value), describeValue(linked[id - 1].value));
  }
  const HostParameter& popup = recovered[kTarvelParamComp - 1];
  ASSERT_FALSE(popup.entries.empty());
  EXPECT_EQ(popup.entries.front(), "Main");
  // The same frame as before the kill, fetched by the new service.
  const RenderedFrame again = host->renderFrame(clip, kServiceTime, options);
  ASSERT_TRUE(again.ok) << again.failure;
  EXPECT_TRUE(again.bytes == first.bytes) << "the recovered instance renders another frame";

  // Live: an edit in After Effects reaches the new instance's watch and a new frame.
  const int32_t seen = generationOf(clip);
  ASSERT_TRUE(server->bumpRevision("Main"));
  ASSERT_TRUE(waitForCurrentGeneration(clip, "Main"));
  EXPECT_NE(generationOf(clip), seen);
  const RenderedFrame edited = host->renderFrame(clip, kServiceTime, options);
  ASSERT_TRUE(edited.ok) << edited.failure;
  EXPECT_FALSE(edited.bytes == first.bytes) << "the edit does not show";

  // Nothing left behind: the new service holds what the first held at the same point, no
  // shared-memory name the stand-in handed out is still there, and the host holds what it held
  // before the kill.
  host->waitUntilIdle();
  std::vector<std::string> kinds;
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    kinds = descriptorKinds(secondPid);
    return kinds == serviceKinds;
  })) << "the new service holds "
      << ::testing::PrintToString(kinds) << ", the first held "
      << ::testing::PrintToString(serviceKinds);
  std::vector<std::string> names;
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    names = sharedMemoryNamesWith(server->shmNamePrefix());
    return names.empty();
  })) << ::testing::PrintToString(names);
  std::vector<std::string> holdings;
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    holdings = hostHoldings();
    return holdings == hostKinds;
  })) << "the host holds "
      << ::testing::PrintToString(holdings) << ", before the kill "
      << ::testing::PrintToString(hostKinds);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ServiceKill,
    ::testing::Values(
        KillMoment{"MidRender", LinkOp::FrameInProject, std::chrono::seconds(60), true},
        // The revision probe gives up after two seconds; the kill comes long before.
        KillMoment{"MidWatch", LinkOp::RevisionInProject, std::chrono::seconds(10), false}),
    [](const ::testing::TestParamInfo<KillMoment>& row) { return row.param.name; });

using ServiceStopped = ServiceTest;

TEST_F(ServiceStopped, AStoppedServiceIsFoundWithinItsSilenceLimitAndEndedAsACrash) {
  const ClipID clip = addLinkedClip("Main", 128, 72);
  const RenderedFrame first = host->renderFrame(clip, kServiceTime);
  ASSERT_TRUE(first.ok) << first.failure;
  host->waitUntilIdle();
  const pid_t stopped = service->status().processID;
  ASSERT_GT(stopped, 0);

  // A render that needs a fetch waits when the service stops: it fails, not hangs, and the
  // service is ended within the five seconds it may be silent.
  server->setFaults(faultsWith([&](aeside::Faults& f) {
    f.op = LinkOp::FrameInProject;
    f.requests = 1;
    f.replyDelay = std::chrono::seconds(2);
  }));
  auto waiting =
      std::async(std::launch::async, [&] { return host->renderFrame(clip, CMTimeMake(13, 25)); });
  ASSERT_TRUE(
      Tarvel::Testing::waitUntil([&] { return server->requestCount(LinkOp::FrameInProject) > 0; }));
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::kill(stopped, SIGSTOP));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(8)), std::future_status::ready)
      << "the render waits for the stopped service";
  const auto found = std::chrono::steady_clock::now() - stoppedAt;
  EXPECT_LT(found, std::chrono::seconds(7));
  EXPECT_FALSE(waiting.get().ok);
  EXPECT_EQ(waitForEndingLines(stopped,
                               "it stopped answering (no sign of life from the service for 5 s); "
                               "was killed by the host"),
            1u);
  expectCollected(stopped);

  // The clip comes back in a new service, and renders.
  ASSERT_TRUE(waitForRecovery(2));
  const RenderedFrame again = host->renderFrame(clip, kServiceTime);
  ASSERT_TRUE(again.ok) << again.failure;
  EXPECT_TRUE(again.bytes == first.bytes);
  std::printf("a stopped service was found and ended after %.1f s\n",
              std::chrono::duration<double>(found).count());
}

using ServiceSilentRestart = ServiceTest;

TEST_F(ServiceSilentRestart, ASilentRestartCostsOneStartLimitForAllClips) {
  // The service program comes up silent after the first run (it never greets the host).
  const std::string silent = socketDir->file("silent-now");
  const std::string program = socketDir->file("service.sh");
  std::ofstream(program) << "#!/bin/sh\n[ -e " << silent << " ] && exec sleep 60\nexec "
                         << EffectService::besideThisProgram("TarvelFCP") << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EffectServiceOptions options = serviceOptions("TarvelFCP");
  options.program = program;
  options.startTimeout = std::chrono::milliseconds(1500);
  const auto restarting = EffectService::create(options);
  HostModel model(restarting->factory());
  restarting->setInstancesLostHandler(model.lostInstancesHandler());
  const ClipID clips[] = {addLinkedClip("Grid", 16, 16, &model),
                          addLinkedClip("Dot", 16, 16, &model),
                          addLinkedClip("Main", 16, 16, &model)};
  model.waitUntilIdle();
  const pid_t first = restarting->status().processID;
  ASSERT_GT(first, 0);

  std::ofstream(silent) << "";
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::kill(first, SIGKILL));
  // Every clip is told it could not be made again, after one start that waited its limit.
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] {
    const auto lines = log.linesStartingWith("TARVELFCP host: the effect of clip ");
    return lines.size() == std::size(clips);
  }));
  model.waitUntilIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::milliseconds(3000));
  const EffectServiceStatus status = restarting->status();
  EXPECT_EQ(status.starts, 1u);
  EXPECT_EQ(status.endings, 2u);  // the kill and the one silent start
  EXPECT_FALSE(status.stayedDown);
  for (const ClipID clip : clips) {
    EXPECT_THAT(log.linesStartingWith("TARVELFCP host: the effect of clip " + std::to_string(clip) +
                                      " could not be made again: "),
                ::testing::SizeIs(1));
  }
}

using ServiceStaysDown = ServiceTest;

TEST_F(ServiceStaysDown, AfterThreeEndingsWithinAMinuteCallsFailAndTheClipKeepsItsParameters) {
  const ClipID clip = addLinkedClip("Main");
  ASSERT_TRUE(host->renderFrame(clip, kServiceTime).ok);
  ASSERT_TRUE(waitForCurrentGeneration(clip, "Main"));
  const std::vector<HostParameter> linked = host->parameters(clip);

  std::vector<pid_t> killed;
  for (uint64_t ending = 1; ending <= 3; ++ending) {
    SCOPED_TRACE("ending " + std::to_string(ending));
    killed.push_back(killService());
    ASSERT_EQ(waitForEndingLines(killed.back(), kKilled), 1u);
    if (ending < 3) {
      ASSERT_TRUE(waitForRecovery(ending + 1));
    }
  }
  // The user hears of each ending, each start again and the service staying down, in order.
  std::vector<std::string> toldLines;
  for (size_t i = 0; i < killed.size(); ++i) {
    toldLines.push_back("the effect service (pid " + std::to_string(killed[i]) +
                        ") ended: " + kKilled);
    if (i + 1 < killed.size()) {
      toldLines.push_back("the effect service started again (pid " + std::to_string(killed[i + 1]) +
                          ")");
    }
  }
  toldLines.push_back("the effect service stays down after 3 endings within a minute");
  EXPECT_EQ(told(), toldLines);
  const std::string staysDown =
      "TARVELFCP host: the effect service ended 3 times within a minute; it stays down";
  const std::vector<std::string> lines = hostLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), staysDown), 1)
      << ::testing::PrintToString(lines);
  for (const pid_t pid : killed) expectCollected(pid);
  host->waitUntilIdle();
  // What the user set, as the host keeps it once no instance can change it any more.
  const std::vector<HostParameter> kept = host->parameters(clip);
  for (const uint32_t id : {kTarvelParamAEComp, kTarvelParamAEProject}) {
    EXPECT_EQ(describeValue(kept[id - 1].value), describeValue(linked[id - 1].value));
  }

  // Calls fail at once with an error; nothing starts a service again.
  const RenderedFrame frame = host->renderFrame(clip, kServiceTime);
  EXPECT_FALSE(frame.ok);
  EXPECT_EQ(frame.failure, "no render state");
  ASSERT_TRUE(frame.state.error.has_value());
  EXPECT_THAT(std::string(frame.state.error->message.view()),
              StartsWith("the effect service is not running: "));
  const std::string why = "the effect service stays down after 3 endings within a minute";
  host->recoverLostInstances();
  host->waitUntilIdle();
  const ClipID late = host->addClip();
  EXPECT_TRUE(host->creationError(late).has_value());
  EXPECT_EQ(host->effect(late), nullptr);
  const std::vector<std::string> after = hostLines();
  EXPECT_THAT(after,
              ::testing::Contains("TARVELFCP host: the effect of clip " + std::to_string(clip) +
                                  " could not be made again: " + why));
  EXPECT_THAT(after, ::testing::Contains("TARVELFCP host: no effect instance: " + why));
  const EffectServiceStatus status = service->status();
  EXPECT_TRUE(status.stayedDown);
  EXPECT_EQ(status.starts, 3u);
  EXPECT_EQ(status.endings, 3u);
  EXPECT_EQ(status.processID, 0);

  // Nothing the user set is lost: every parameter as it was, popup entries included, and an
  // edit now is kept by the host though the effect cannot hear of it.
  const std::vector<HostParameter> now = host->parameters(clip);
  ASSERT_EQ(now.size(), kept.size());
  for (size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE("parameter " + std::to_string(now[i].id));
    EXPECT_EQ(describeValue(now[i].value), describeValue(kept[i].value));
    EXPECT_EQ(now[i].entries, kept[i].entries);
  }
  EXPECT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Grid")));
  host->waitUntilIdle();
  EXPECT_EQ(describeValue(*host->value(clip, kTarvelParamAEComp)), "\"Grid\"");
}

}  // namespace

namespace {

using ServiceKillMidSend = ServiceTest;

TEST_F(ServiceKillMidSend, TheSendEndsAsStoppedAndLeavesNoMovie) {
  // A long clip, so that the pass is still handing frames when the service is killed.
  const ClipID clip = addLinkedClip("Main", 320, 180);
  ClipTiming timing = host->timing(clip);
  timing.duration = CMTimeMake(4000, 25);
  host->setTiming(clip, timing);
  const auto popup = host->parameter(clip, kTarvelParamComp);
  ASSERT_TRUE(popup);
  const auto send = std::find(popup->entries.begin(), popup->entries.end(),
                              std::string("Send clip to After Effects"));
  ASSERT_NE(send, popup->entries.end());
  const uint64_t starts = service->status().starts;
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamComp, int32_t(send - popup->entries.begin())));
  ASSERT_TRUE(
      Tarvel::Testing::waitUntil([&] { return host->analysisProgress(clip).framesAppended > 5; }));
  (void)killService();
  ASSERT_TRUE(waitForRecovery(starts + 1));
  host->waitForAnalysis(clip);

  // The pass ended at once, and the new instance says why in the popup.
  const std::optional<AnalysisReport> report = host->lastAnalysis(clip);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cancelled);
  EXPECT_LT(report->frameTimes.size(), size_t(4000));
  const std::string failure = "Send failed: the effect stopped during the Send";
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    const auto entries = host->parameter(clip, kTarvelParamComp)->entries;
    return std::find(entries.begin(), entries.end(), failure) != entries.end();
  }));
  // Nothing in the folder poses as a movie; no comp was asked for.
  const std::filesystem::path media =
      std::filesystem::path(projectPath).parent_path() / "Tarvel Media";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(media, ignored)) {
    EXPECT_FALSE(entry.path().extension() == ".mov") << entry.path();
  }
  EXPECT_EQ(0u, server->requestCount(LinkOp::CreateCompFromFile));
}

}  // namespace
