// The tarvel-ae-standin program: arguments, the sample project, the line it prints when it
// listens, SIGUSR1, the request counts on SIGUSR2 and a clean stop on SIGTERM.
#include <tarvel/aeside/ShmOwner.h>
#include <tarvel/testing/BuiltPrograms.h>
#include "ServerFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace aeside::test {
namespace {

std::string programPath() { return Tarvel::Testing::builtProgram("tarvel-ae-standin"); }

// The program as a child process, its stdout on a pipe.
class Standin {
 public:
  explicit Standin(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<char*> argv;
      const std::string path = programPath();
      argv.push_back(const_cast<char*>(path.c_str()));
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Standin() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line on stdout (bounded by the child ending or closing it).
  std::string firstLine() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  // Waits until the child has ended but leaves it unreaped: a zombie keeps its pid and start
  // time, so nothing of its own is taken for a gone process's yet.
  void waitForEndUnreaped() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  // Exit status, or -1 when killed by a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

TEST(StandinProgram, ArgumentsAndHelp) {
  {
    Standin help({"--help"});
    EXPECT_NE(help.firstLine().find("usage: tarvel-ae-standin --project FILE"), std::string::npos);
    EXPECT_EQ(help.wait(), 0);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--project"},
                                               {"--shm", "sometimes", "--project", "p"},
                                               {"--bogus"}}) {
    Standin bad(args);
    EXPECT_EQ(bad.wait(), 2);
  }
  Standin broken({"--project", "/nonexistent/project.json", "--socket", "/tmp/unused.sock"});
  EXPECT_EQ(broken.wait(), 1);
}

TEST(StandinProgram, ServesTheSampleBumpsOnSigusr1AndCleansUpOnSigterm) {
  TempDir dir("tarvel-aes");
  std::string file;
  {
    Standin sample({"--write-sample", (dir.path() / "sample").string(), "--no-movie"});
    file = sample.firstLine();
    ASSERT_EQ(sample.wait(), 0);
  }
  EXPECT_EQ(file, (dir.path() / "sample" / "sample.aep.json").string());
  ASSERT_TRUE(std::filesystem::exists(file));

  const std::string socket = (dir.path() / "ae.sock").string();
  Standin server({"--project", file, "--socket", socket, "--shm", "always"});
  const std::string line = server.firstLine();
  EXPECT_EQ(line.rfind("tarvel-ae-standin: listening on " + socket, 0), 0u) << line;

  auto probe = [&] {
    std::string error;
    auto reply = framing::rawExchange(socket, framing::requestHeader(LinkOp::Revision, 4), "Main",
                                      0, kReceiveTimeoutSeconds, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? reply->header : LinkReplyHeader{};
  };
  const LinkReplyHeader before = probe();
  ASSERT_EQ(before.status, 0);
  EXPECT_EQ(before.revision, 1u);
  server.signal(SIGUSR1);
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return probe().revision != before.revision; }));
  EXPECT_EQ(probe().revision, before.revision + 1);

  // A frame through shared memory whose name nobody claims: SIGTERM must remove it.
  LinkRequestHeader header = framing::requestHeader(LinkOp::Frame, 11);
  std::string error;
  auto frame =
      framing::rawExchange(socket, header, "Lower Third", 64, kReceiveTimeoutSeconds, &error);
  ASSERT_TRUE(frame) << error;
  ASSERT_EQ(frame->header.status, 0);
  ASSERT_NE(frame->header.flags & kLinkReplyFlagSharedMemory, 0u);
  EXPECT_TRUE(std::filesystem::exists("/dev/shm" + frame->payload));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + frame->payload));
}

TEST(StandinProgram, PrintsTheRequestsServedOnSigusr2) {
  TempDir dir("tarvel-aes");
  std::string error;
  auto project = TempProject::create(R"({"comps": [
    {"name": "Main", "width": 8, "height": 8, "frameRate": 24, "duration": 1},
    {"name": "Other", "width": 8, "height": 8, "frameRate": 24, "duration": 1}]})",
                                     &error);
  ASSERT_TRUE(project) << error;
  const std::string socket = (dir.path() / "ae.sock").string();
  Standin server({"--project", project->file().string(), "--socket", socket});
  ASSERT_NE(server.firstLine().find("listening on"), std::string::npos);
  const auto ask = [&](LinkOp op, std::string_view payload) {
    auto reply = framing::rawExchange(socket, framing::requestHeader(op, payload.size()), payload,
                                      0, kReceiveTimeoutSeconds, &error);
    ASSERT_TRUE(reply) << error;
  };
  ask(LinkOp::Revision, "Main");
  ask(LinkOp::Revision, "Main");
  ask(LinkOp::RevisionInProject, std::string("Other") + '\0' + "/p/a.aep");
  ask(LinkOp::ListComps, "");

  server.signal(SIGUSR2);
  EXPECT_EQ(server.firstLine(),
            "tarvel-ae-standin: requests 4 (comp lists 1, probes 3, frames 0, create comp 0)");
  // The lines come in one write; once the program has ended, a line missing reads as empty.
  server.signal(SIGTERM);
  EXPECT_EQ(server.firstLine(), "tarvel-ae-standin: probes of Main: 2");
  EXPECT_EQ(server.firstLine(), "tarvel-ae-standin: probes of Other in /p/a.aep: 1");
  EXPECT_EQ(server.firstLine(), "");
  EXPECT_EQ(server.wait(), 0);
}

TEST(StandinProgram, FaultFlagsApplyToTheNamedOperation) {
  TempDir dir("tarvel-aes");
  std::string error;
  auto project = TempProject::create(R"({"comps": [
    {"name": "Main", "width": 8, "height": 8, "frameRate": 24, "duration": 1}]})",
                                     &error);
  ASSERT_TRUE(project) << error;
  const std::string socket = (dir.path() / "ae.sock").string();
  Standin server({"--project", project->file().string(), "--socket", socket, "--fault-status",
                  "-2008", "--fault-op", "2"});
  ASSERT_NE(server.firstLine().find("listening on"), std::string::npos);
  auto status = [&](LinkOp op, std::string_view payload) {
    auto reply = framing::rawExchange(socket, framing::requestHeader(op, payload.size()), payload,
                                      0, kReceiveTimeoutSeconds, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? reply->header.status : 1;
  };
  EXPECT_EQ(status(LinkOp::Revision, "Main"), kLinkStatusNoAnswerInTime);
  EXPECT_EQ(status(LinkOp::ListComps, ""), 0);
  EXPECT_EQ(status(LinkOp::Frame, "Main"), 0);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// The names in /dev/shm that say they are `owner`'s.
std::vector<std::string> shmNamesOf(const ShmOwner& owner) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (ownerOfName(name) == owner) found.push_back(name);
  }
  return found;
}

// Regression: a stand-in killed with SIGKILL left its cached frames and the names no client had
// claimed in /dev/shm for good, since only its own stop() removed them; a run of kills and
// restarts filled the RAM-backed file system with gigabytes.
TEST(StandinProgram, AStartReclaimsTheFramesOfAKilledStandinAndKeepsARunningOnes) {
  TempDir dir("tarvel-aes");
  std::string error;
  auto project = TempProject::create(R"({"comps": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 2}]})",
                                     &error);
  ASSERT_TRUE(project) << error;
  auto start = [&](const std::string& socket) {
    auto standin = std::make_unique<Standin>(std::vector<std::string>{
        "--project", project->file().string(), "--socket", socket, "--shm", "always"});
    EXPECT_NE(standin->firstLine().find("listening on"), std::string::npos);
    return standin;
  };
  // A frame through shared memory whose name nobody claims; the owner its name gives.
  auto unclaimedFrame = [&](const std::string& socket, int64_t timeValue) {
    LinkRequestHeader header = framing::requestHeader(LinkOp::Frame, 4);
    header.timeValue = timeValue;
    header.timeScale = 24;
    auto reply = framing::rawExchange(socket, header, "Main", 64, kReceiveTimeoutSeconds, &error);
    EXPECT_TRUE(reply) << error;
    if (!reply || reply->header.status != 0 || reply->payload.empty()) return ShmOwner{};
    EXPECT_NE(reply->header.flags & kLinkReplyFlagSharedMemory, 0u);
    return ownerOfName(reply->payload.substr(1)).value_or(ShmOwner{});
  };

  const std::string killedSocket = (dir.path() / "killed.sock").string();
  const std::string runningSocket = (dir.path() / "running.sock").string();
  auto killed = start(killedSocket);
  auto running = start(runningSocket);
  const ShmOwner killedOwner = unclaimedFrame(killedSocket, 0);
  EXPECT_EQ(unclaimedFrame(killedSocket, 1), killedOwner);
  const ShmOwner runningOwner = unclaimedFrame(runningSocket, 0);
  ASSERT_EQ(killedOwner.pid, killed->pid());
  ASSERT_EQ(runningOwner.pid, running->pid());
  EXPECT_EQ(shmNamesOf(killedOwner).size(), 4u) << "two cached frames, two names handed out";
  EXPECT_EQ(shmNamesOf(runningOwner).size(), 2u);

  killed->signal(SIGKILL);
  killed->waitForEndUnreaped();
  EXPECT_EQ(shmNamesOf(killedOwner).size(), 4u) << "a killed stand-in removes nothing";
  EXPECT_EQ(killed->wait(), -1);

  // Its objects are gone once the next stand-in listens (this one, or any other that started
  // meanwhile); the running one's stay.
  auto next = start((dir.path() / "next.sock").string());
  EXPECT_TRUE(shmNamesOf(killedOwner).empty());
  EXPECT_EQ(shmNamesOf(runningOwner).size(), 2u);
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(), 0);
  EXPECT_TRUE(shmNamesOf(runningOwner).empty());
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
}

}  // namespace
}  // namespace aeside::test
