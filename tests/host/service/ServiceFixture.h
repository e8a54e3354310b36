// The rig of the effect running in its own service process: the After Effects stand-in on a
// private socket serving small comps whose pixels are known, the TarvelFCP program beside this
// test program started through EffectService, and a host model whose clips' instances live
// there (its screen reaches the service through a screen file, lost instances are made again).
// The system log is captured: the service's lines come back to this process's sink.
//
// Comps: "Grid" 37 x 23, an image in which every pixel differs from every other; "Dot" 1 x 1;
// "Main" 128 x 72, the stand-in's moving test pattern, which shows the comp's revision. All at
// 25 fps, 250 frames.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/coremedia/CMTime.h>
#include <tarvel/host/EffectService.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>
#include <tarvel/testing/LeakCheck.h>
#include <tarvel/testing/LinkTestSupport.h>
#include <tarvel/testing/StandinFixture.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/testing/TempProject.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Frame 12 of the comps, the time a test renders at unless it needs another.
inline const CMTime kServiceTime = CMTimeMake(12, 25);

// The kinds of the fds a process holds, sorted: "socket", "pipe", "/dev/null", "memfd:NAME",
// "anon_inode:[eventfd]" ... (numbers of sockets and pipes left out, so that two processes
// that hold the same kinds of things compare equal).
std::vector<std::string> descriptorKinds(pid_t pid);
// The same, read once the process holds the same fds (by their own numbers and targets) twice
// a moment apart: a connection the watch opens for a probe lasts milliseconds, and is not
// taken for something the process keeps.
std::vector<std::string> settledDescriptorKinds(pid_t pid);

// Every name in /dev/shm that begins with `prefix` (given with or without its leading "/").
std::vector<std::string> sharedMemoryNamesWith(const std::string& prefix);

class ServiceTest : public LeakCheck::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An effect service for the TarvelFCP program beside this test program, seeing the stand-in
  // and the screen file.
  std::shared_ptr<TarvelHost::EffectService> makeService() const;
  // The same options for another program of this folder's (a fake service).
  TarvelHost::EffectServiceOptions serviceOptions(const std::string& program) const;

  // A clip of width x height linked to `comp` of the stand-in's project, as a pick in the popup
  // leaves it (parameters 3 and 4), on `model` (the fixture's host when null).
  TarvelHost::ClipID addLinkedClip(const std::string& comp, int32_t width = 64, int32_t height = 36,
                                   TarvelHost::HostModel* model = nullptr);

  int32_t generationOf(TarvelHost::ClipID clip) const;
  // The generation the stand-in's present state of `comp` gives a fresh instance.
  int32_t generationNow(const std::string& comp) const;
  // Waits until the clip's generation is the one of the comp's present state.
  [[nodiscard]] bool waitForCurrentGeneration(TarvelHost::ClipID clip, const std::string& comp);

  // The instance of the clip lives in a running service (it was made, or made again).
  bool instanceLive(TarvelHost::ClipID clip) const;
  // Waits until the service has been started `starts` times and every clip's instance lives
  // again, then until the host thread has done the recovery's calls.
  [[nodiscard]] bool waitForRecovery(uint64_t starts);

  // Kills the running service with SIGKILL; its pid.
  pid_t killService();
  // Waits for the host's line that the service of `pid` ended `how`, and returns how many there
  // are.
  size_t waitForEndingLines(pid_t pid, const std::string& how);

  // The host's lines beginning "TARVELFCP host: ".
  std::vector<std::string> hostLines() const { return log.linesStartingWith("TARVELFCP host: "); }

  // What the service told the host's user (EffectServiceOptions::tell), in order.
  std::vector<std::string> told() const {
    std::lock_guard lock(told_->mutex);
    return told_->lines;
  }

  Log::Capture log;
  std::unique_ptr<aeside::TempProject> project;
  std::string projectPath;  // as the stand-in reports it
  std::unique_ptr<Tarvel::Testing::TempDir> socketDir;
  std::optional<ScopedEnv> socketEnv;
  std::unique_ptr<aeside::LinkServer> server;
  std::string screenFile;
  std::shared_ptr<TarvelHost::EffectService> service;
  std::unique_ptr<TarvelHost::HostModel> host;

 private:
  struct Told {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
};
