// A link server of the After Effects stand-in on a private socket, serving the sample project,
// with TARVEL_SOCKET pointing at it; stopped before the leak check runs.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Serves `project` on a socket in `socketDir`, without the project file watch (tests reload the
// project or raise revisions themselves), and points TARVEL_SOCKET at it through `socketEnv`.
// Null, with the reason in `error`, when the server cannot start.
std::unique_ptr<aeside::LinkServer> startPrivateStandin(const aeside::TempProject& project,
                                                        const Tarvel::Testing::TempDir& socketDir,
                                                        std::optional<ScopedEnv>& socketEnv,
                                                        std::string* error);

// The faults that `change` makes of none: one row of a failure table.
aeside::Faults faultsWith(const std::function<void(aeside::Faults&)>& change);

class StandinTest : public LeakCheck::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // With a movie comp "Movie" in the project (a small ProRes 4444 file beside it).
  virtual bool withMovie() const { return false; }

  // The comp of that name as the server has it.
  aeside::CompInfo comp(const std::string& name) const;
  // The header and payload of the last request the server received.
  aeside::ReceivedRequest lastRequest() const;

  std::unique_ptr<aeside::TempProject> project_;
  std::string projectFile_;
  std::unique_ptr<aeside::LinkServer> server_;
  std::optional<Tarvel::Testing::TempDir> socketTemp_;
  std::string socketDir_;  // socketTemp_'s path, where the server's socket lives
  std::optional<ScopedEnv> socketEnv_;
};
