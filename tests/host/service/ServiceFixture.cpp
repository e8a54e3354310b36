/*
 * Builds the setting for tests that run the effect in a separate service process, and offers
 * helpers to drive and watch it. SetUp stacks a temporary project, a private server, the service
 * and a host model, each needing the ones before it; TearDown takes them down from the host
 * onwards. The helpers change clips through the host and poll until the service or a parameter
 * reaches the wanted state. Free functions list a process's open descriptors and shared memory
 * names, so tests can compare them before and after.
 */
#include "ServiceFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/RecoverableEffect.h>
#include <tarvel/testing/TestImages.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/windows/WindowServer.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <regex>
#include <thread>
#include <variant>

using namespace TarvelHost;

namespace {

// The image paths are bare file names that SetUp fills by writing both PNGs into the project's
// folder. "Main" has no content of its own.
constexpr char kServiceProject[] = R"({"comps": [
  {"name": "Grid", "width": 37, "height": 23, "frameRate": 25, "frames": 250,
   "content": {"type": "image", "path": "grid.png"}},
  {"name": "Dot", "width": 1, "height": 1, "frameRate": 25, "frames": 250,
   "content": {"type": "image", "path": "dot.png"}},
  {"name": "Main", "width": 128, "height": 72, "frameRate": 25, "frames": 250}]})";

// A folder that cannot be opened, such as that of a process already gone, gives an empty list. The
// order is whatever readdir yields, so callers sort.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

namespace {

// Each fd of the process with its target ("7 socket:[123]"), sorted.
std::vector<std::string> descriptorTargets(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // The listing's own fd is one of this process's: it is left out below.
  const bool self = pid == ::getpid();
  std::vector<std::string> targets;
  for (const std::string& name : entriesOf(folder)) {
    std::array<char, PATH_MAX> target{};
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink((folder + "/" + name).c_str(), target.data(), target.size() - 1);
    if (n < 0) continue;  // closed since the listing (or the listing's own)
    const std::string what(target.data(), size_t(n));
    if (self && what.starts_with("/proc/") && what.ends_with("/fd")) continue;
    // The fd number stays in the entry so that two listings can be compared exactly. The sort is
    // by text: "10 ..." comes before "7 ...".
    targets.push_back(name + " " + what);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// Drops what differs between runs: "7 socket:[123]" becomes "socket", while a file keeps its path.
// Repeated kinds stay in the list, so a single extra socket still shows in a comparison.
std::vector<std::string> kindsOf(const std::vector<std::string>& targets) {
  static const std::regex numbered("^(socket|pipe):\\[[0-9]+\\]$");
  std::vector<std::string> kinds;
  for (const std::string& entry : targets) {
    std::string kind = entry.substr(entry.find(' ') + 1);
    std::smatch match;
    if (std::regex_match(kind, match, numbered)) kind = match[1];
    kinds.push_back(kind);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

}  // namespace

std::vector<std::string> descriptorKinds(pid_t pid) { return kindsOf(descriptorTargets(pid)); }

// Descriptors count as settled when two listings 100 ms apart are equal. Full targets are
// compared, not kinds, so a socket replaced by another one still counts as a change. At the
// deadline the latest listing is returned, settled or not.
std::vector<std::string> settledDescriptorKinds(pid_t pid) {
  std::vector<std::string> earlier = descriptorTargets(pid);
  const auto end = std::chrono::steady_clock::now() + Tarvel::Testing::kFaultDeadline;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> now = descriptorTargets(pid);
    if (now == earlier || std::chrono::steady_clock::now() >= end) return kindsOf(now);
    earlier = std::move(now);
  }
}

std::vector<std::string> sharedMemoryNamesWith(const std::string& prefix) {
  // Shared memory names are written with a leading slash, but their files in /dev/shm have none:
  // "/abc" has to be looked up as "abc".
  const std::string stem = prefix.starts_with("/") ? prefix.substr(1) : prefix;
  std::vector<std::string> names;
  for (const std::string& name : entriesOf("/dev/shm")) {
    if (name.starts_with(stem)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The order matters: the images exist before the server starts, and makeService reads the server's
// socket path and screenFile. A failed ASSERT leaves this function at once with the later members
// unset; TearDown still runs then.
void ServiceTest::SetUp() {
  LeakCheck::Test::SetUp();
  Log::setSyslogEnabled(false);
  std::string error;
  project = aeside::TempProject::create(kServiceProject, &error);
  ASSERT_TRUE(project) << error;
  ASSERT_TRUE(Tarvel::Testing::writeGridPng(project->dir() / "grid.png", &error)) << error;
  ASSERT_TRUE(Tarvel::Testing::writeDotPng(project->dir() / "dot.png", &error)) << error;
  socketDir = std::make_unique<Tarvel::Testing::TempDir>("tarvel-svc");
  server = startPrivateStandin(*project, *socketDir, socketEnv, &error);
  ASSERT_TRUE(server) << error;
  projectPath = server->projectPath();
  screenFile = socketDir->file("screen");
  service = makeService();
  host = std::make_unique<HostModel>(service->factory());
  ASSERT_TRUE(host->setScreenFile(screenFile));
  // The handler comes from the host model, which itself needs the service's factory, so it can be
  // attached only after both exist.
  service->setInstancesLostHandler(host->lostInstancesHandler());
}

void ServiceTest::TearDown() {
  // The host's instances keep the service; the service goes with the last of them.
  host.reset();
  service.reset();
  // Every service a test left running exits by itself once dropped, with status 0: one that had
  // to be killed, or whose sanitizer found something (its report goes to standard error, its
  // exit status says so), fails the test here.
  for (const std::string& line : hostLines()) {
    // Checked only after the service was dropped, since the drop is what can produce such a line.
    // Other endings, such as a kill the test made itself, do not fail here.
    EXPECT_EQ(line.find("when the host ended it"), std::string::npos) << line;
  }
  socketEnv.reset();
  server.reset();
  project.reset();
  socketDir.reset();
  LeakCheck::Test::TearDown();
}

// Needs server and screenFile to be set already. The service learns of both through its
// environment.
EffectServiceOptions ServiceTest::serviceOptions(const std::string& program) const {
  EffectServiceOptions options;
  options.program = EffectService::besideThisProgram(program);
  options.environment.push_back("TARVEL_SOCKET=" + server->socketPath());
  options.environment.push_back(std::string(WindowServer::kScreenFileVariable) + "=" + screenFile);
  return options;
}

std::shared_ptr<EffectService> ServiceTest::makeService() const {
  EffectServiceOptions options = serviceOptions("TarvelFCP");
  // Captures a copy of told_ instead of the fixture, so the callback does not reach through
  // `this`.
  options.tell = [told = told_](const std::string& text) {
    std::lock_guard lock(told->mutex);
    told->lines.push_back(text);
  };
  return EffectService::create(options);
}

// Without a model the clip goes to the fixture's own host. The comp is set before the project, so
// its name is in place when the project path arrives. The wait lets the host finish its work on
// both changes before the clip is used.
ClipID ServiceTest::addLinkedClip(const std::string& comp, int32_t width, int32_t height,
                                  HostModel* model) {
  HostModel& on = model != nullptr ? *model : *host;
  ClipSettings settings;
  settings.pictureWidth = width;
  settings.pictureHeight = height;
  const ClipID clip = on.addClip(settings);
  EXPECT_TRUE(on.userSetValue(clip, kTarvelParamAEComp, comp));
  EXPECT_TRUE(on.userSetValue(clip, kTarvelParamAEProject, projectPath));
  on.waitUntilIdle();
  return clip;
}

int32_t ServiceTest::generationOf(ClipID clip) const {
  const std::optional<ParameterValue> value = host->value(clip, kTarvelParamGeneration);
  // The type is checked first because std::get throws on a mismatch. -1 stands for a missing value
  // or one of another type.
  return value && std::holds_alternative<int32_t>(*value) ? std::get<int32_t>(*value) : -1;
}

int32_t ServiceTest::generationNow(const std::string& comp) const {
  // A comp for which the server has no revision counts as revision 0.
  return TarvelGeneration(server->session(), server->revision(comp).value_or(0), 0);
}

// The wanted generation is computed anew at each poll, so a change on the server during the wait
// moves the target. A timeout is reported here as a test failure as well as returned.
bool ServiceTest::waitForCurrentGeneration(ClipID clip, const std::string& comp) {
  int32_t got = 0;
  const bool reached = Tarvel::Testing::waitUntil([&] {
    got = generationOf(clip);
    return got == generationNow(comp);
  });
  if (!reached) {
    ADD_FAILURE() << "generation " << got << ", want " << generationNow(comp) << " for " << comp;
  }
  return reached;
}

bool ServiceTest::instanceLive(ClipID clip) const {
  const auto effect = host->effect(clip);
  // The cast gives null both for a missing effect and for one of another type, and either counts
  // as not live.
  const auto* recoverable = dynamic_cast<const RecoverableEffect*>(effect.get());
  return recoverable != nullptr && !recoverable->instanceLost();
}

// `starts` is compared for equality with the service's own count, so waiting for 2 does not accept
// 3. Every clip's instance must be live in the same poll; a host without clips needs only the
// count to match.
bool ServiceTest::waitForRecovery(uint64_t starts) {
  const bool recovered = Tarvel::Testing::waitUntil([&] {
    if (service->status().starts != starts) return false;
    for (const ClipID clip : host->clips()) {
      if (!instanceLive(clip)) return false;
    }
    return true;
  });
  // The recovery's task on the host thread ends with each instance added to the document.
  host->waitUntilIdle();
  return recovered;
}

pid_t ServiceTest::killService() {
  const pid_t pid = service->status().processID;
  EXPECT_GT(pid, 0) << "no service runs";
  // EXPECT_GT does not stop the function, and kill with pid 0 would signal the test's own process
  // group.
  if (pid > 0) {
    EXPECT_EQ(0, ::kill(pid, SIGKILL));
  }
  return pid;
}

// Returns how many lines matched at the last poll, 0 after a timeout, so a test can check that the
// ending was told once. Polling stops at the first match, and a repeat that comes later is not
// counted.
size_t ServiceTest::waitForEndingLines(pid_t pid, const std::string& how) {
  const std::string line =
      "TARVELFCP host: the effect service (pid " + std::to_string(pid) + ") ended: " + how;
  size_t count = 0;
  (void)Tarvel::Testing::waitUntil([&] {
    const auto lines = hostLines();
    // A process slow to go is killed by the host, which the line then says in its place.
    const std::string killedByHost = "TARVELFCP host: the effect service (pid " +
                                     std::to_string(pid) + ") ended: was killed by the host";
    // Whole lines are compared, so neither another process's ending nor a different reason
    // matches, apart from the host's own kill.
    count = size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l == line || l == killedByHost;
    }));
    return count > 0;
  });
  return count;
}
