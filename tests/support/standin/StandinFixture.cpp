/*
 * Starts a link server inside the test process and points TARVEL_SOCKET at its socket, either for
 * one test through the fixture or for a caller that brings its own project and directory. The
 * variable is set only once a server runs. The fixture takes its leak baseline before creating
 * anything and compares against it after everything is gone, so whatever a test starts counts.
 */
#include <tarvel/testing/StandinFixture.h>

#include <tarvel/aeside/SampleProject.h>

#include <chrono>
#include <filesystem>

namespace {

// The sample project with its movie, written once per test program: encoding the movie is the
// slow part, and the server only reads the files (created comps live in the server alone).
struct SharedMovieProject {
  // Members initialise in this order, and `file` uses both others: it is written into `dir` and
  // reports through `error`.
  Tarvel::Testing::TempDir dir{"tarvel-movie"};
  std::string error;
  std::string file = aeside::writeSampleProject(dir.path(), true, &error).string();
};

const SharedMovieProject& sharedMovieProject() {
  static SharedMovieProject project;
  return project;
}

}  // namespace

std::unique_ptr<aeside::LinkServer> startPrivateStandin(const aeside::TempProject& project,
                                                        const Tarvel::Testing::TempDir& socketDir,
                                                        std::optional<ScopedEnv>& socketEnv,
                                                        std::string* error) {
  aeside::ServerOptions options;
  options.socketPath = socketDir.file("s.sock");
  options.projectPath = project.file().string();
  // Zero turns the watch off, so the revision does not move behind the test's back.
  options.watchInterval = std::chrono::milliseconds(0);
  std::unique_ptr<aeside::LinkServer> server = aeside::LinkServer::start(options, error);
  if (server) socketEnv.emplace("TARVEL_SOCKET", options.socketPath.c_str());
  return server;
}

aeside::Faults faultsWith(const std::function<void(aeside::Faults&)>& change) {
  aeside::Faults faults;
  change(faults);
  return faults;
}

void StandinTest::SetUp() {
  LeakCheck::Test::SetUp();
  std::string error;
  project_ = aeside::TempProject::create({}, &error);
  ASSERT_TRUE(project_) << error;
  projectFile_ = project_->file().string();
  if (withMovie()) {
    // The temporary project still exists beside the shared one, but the server is given the movie
    // project's file.
    projectFile_ = sharedMovieProject().file;
    ASSERT_FALSE(projectFile_.empty()) << sharedMovieProject().error;
  }
  socketTemp_.emplace("tarvel-link");
  socketDir_ = socketTemp_->path().string();
  aeside::ServerOptions options;
  options.socketPath = socketDir_ + "/s.sock";
  options.projectPath = projectFile_;
  server_ = aeside::LinkServer::start(options, &error);
  ASSERT_TRUE(server_) << error;
  socketEnv_.emplace("TARVEL_SOCKET", options.socketPath.c_str());
}

void StandinTest::TearDown() {
  // The order matters: the server stops while its project and socket directory still exist, and
  // the leak check comes last because the server's own descriptors would otherwise count as left
  // behind.
  socketEnv_.reset();
  server_.reset();
  project_.reset();
  socketTemp_.reset();
  LeakCheck::Test::TearDown();
}

aeside::CompInfo StandinTest::comp(const std::string& name) const {
  for (const auto& info : server_->comps()) {
    if (info.name == name) return info;
  }
  // Fails the test without ending it, so the caller goes on with an empty CompInfo.
  ADD_FAILURE() << "no comp " << name;
  return {};
}

aeside::ReceivedRequest StandinTest::lastRequest() const {
  auto request = server_->lastRequest();
  if (!request) {
    ADD_FAILURE() << "no request arrived";
    return {};
  }
  return *request;
}
