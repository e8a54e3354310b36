// The tarvel-ae-standin program: arguments, the sample project, the line it prints when it
// listens, SIGUSR1 and a clean stop on SIGTERM.
#include "ServerFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace aeside::test {
namespace {

std::string programPath() {
  const char* dir = std::getenv("TARVEL_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tarvel-ae-standin";
}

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
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--project"}, {"--shm", "sometimes", "--project", "p"},
        {"--bogus"}}) {
    Standin bad(args);
    EXPECT_EQ(bad.wait(), 2);
  }
  Standin broken({"--project", "/nonexistent/project.json", "--socket", "/tmp/unused.sock"});
  EXPECT_EQ(broken.wait(), 1);
}

TEST(StandinProgram, ServesTheSampleBumpsOnSigusr1AndCleansUpOnSigterm) {
  ScratchDir dir;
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
                                      0, 10, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? reply->header : LinkReplyHeader{};
  };
  const LinkReplyHeader before = probe();
  ASSERT_EQ(before.status, 0);
  EXPECT_EQ(before.revision, 1u);
  server.signal(SIGUSR1);
  uint64_t revision = before.revision;
  for (int i = 0; i < 500 && revision == before.revision; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    revision = probe().revision;
  }
  EXPECT_EQ(revision, before.revision + 1);

  // A frame through shared memory whose name nobody claims: SIGTERM must remove it.
  LinkRequestHeader header = framing::requestHeader(LinkOp::Frame, 11);
  std::string error;
  auto frame = framing::rawExchange(socket, header, "Lower Third", 64, 10, &error);
  ASSERT_TRUE(frame) << error;
  ASSERT_EQ(frame->header.status, 0);
  ASSERT_NE(frame->header.flags & kLinkReplyFlagSharedMemory, 0u);
  EXPECT_TRUE(std::filesystem::exists("/dev/shm" + frame->payload));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + frame->payload));
}

TEST(StandinProgram, FaultFlagsApplyToTheNamedOperation) {
  ScratchDir dir;
  std::string error;
  auto project = TempProject::create(R"({"comps": [
    {"name": "Main", "width": 8, "height": 8, "frameRate": 24, "duration": 1}]})", &error);
  ASSERT_TRUE(project) << error;
  const std::string socket = (dir.path() / "ae.sock").string();
  Standin server({"--project", project->file().string(), "--socket", socket, "--fault-status",
                  "-2008", "--fault-op", "2"});
  ASSERT_NE(server.firstLine().find("listening on"), std::string::npos);
  auto status = [&](LinkOp op, std::string_view payload) {
    auto reply = framing::rawExchange(socket, framing::requestHeader(op, payload.size()), payload,
                                      0, 10, &error);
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

}  // namespace
}  // namespace aeside::test
