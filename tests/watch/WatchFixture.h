// The watch's test rig.
//
// WatchClockTest: the holds' clock stands still at a value of the test's own (later tests
// start far later, so no hold, undo window or focus answer of an earlier test reaches into
// this one; tests move it with advanceClock), the busy hold is lifted, and the window server
// shows Final Cut Pro in front.
//
// WatchTest adds the After Effects stand-in on a private socket, serving "Main" and "Other",
// and the host stand-in with TarvelFCPPlugIn as its effect. Every instance's host API manager
// is wrapped so that the test can count the bumps that ran for it (each bump is one parameter
// action); drainBumps() waits until every bump queued so far has run.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class BumpRecorder;

class WatchClockTest : public LeakCheck::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  double now() const;
  void advanceClock(double seconds);
  void setClock(double seconds);

  // A screen whose one ordinary window belongs to a process (never seen before in this
  // program) with `bundleIdentifier`; absent: an application without one. Returns its pid.
  pid_t showFront(std::optional<std::string> bundleIdentifier);
  static pid_t newPid();

  static std::string address(const void* p);

  Log::Capture log;

 private:
  double clock_ = 0;
};

class WatchTest : public WatchClockTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A clip linked to `comp` of the stand-in's project, as a pick in the popup leaves it
  // (parameters 3 and 4), with its watch stopped so the test drives ticks by hand.
  TarvelHost::ClipID addLinkedClip(const std::string& comp = "Main");
  TarvelHost::ClipID addClip();
  std::shared_ptr<TarvelFCPPlugIn> instance(TarvelHost::ClipID clip) const;

  // Cancels the instance's watch timer and waits for a tick that is running.
  static void stopWatch(TarvelFCPPlugIn& effect);
  // Waits until every bump queued so far has run.
  void drainBumps();
  // Bumps that ran for `effect` so far.
  int bumpsOf(const TarvelFCPPlugIn& effect) const { return bumpsOf(&effect); }
  // Also of an instance that is gone.
  int bumpsOf(const TarvelFCPPlugIn* effect) const;
  // One tick by hand, and the bumps it queued.
  int tickAndCountBumps(TarvelFCPPlugIn& effect);
  // One bump through the bump queue, waited for.
  void bump(TarvelFCPPlugIn& effect);

  int32_t generationOf(TarvelHost::ClipID clip) const;
  void setGeneration(TarvelHost::ClipID clip, int32_t value);
  std::string stringOf(TarvelHost::ClipID clip, uint32_t parameterID) const;
  // The generation the stand-in's present state of `comp` gives with `salt`.
  int32_t generationNow(const std::string& comp, uint32_t salt = 0) const;

  // The lines of this instance ("inst=<address>") that begin with "TARVELFCP watch".
  std::vector<std::string> watchLines(const TarvelFCPPlugIn& effect) const;

  std::unique_ptr<aeside::TempProject> project;
  std::string projectPath;  // as the stand-in reports it
  std::unique_ptr<aeside::LinkServer> server;
  std::unique_ptr<Tarvel::Testing::TempDir> socketDir;
  std::optional<ScopedEnv> socketEnv;
  std::shared_ptr<BumpRecorder> recorder;
  std::unique_ptr<TarvelHost::HostModel> host;

 private:
  struct Marker;
  std::shared_ptr<Marker> marker_;
};
