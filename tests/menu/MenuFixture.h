// The comp menu's test rig: the After Effects stand-in on a private socket serving a project of
// three comps (Intro, Titles, Outro), the host stand-in with TarvelFCPPlugIn as its effect
// behind a RecordingAPIManager per clip, and the system log captured.
#pragma once

#include "RecordingAPIManager.h"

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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The popup's last entry, as the user reads it.
inline const std::string kSend = "Send clip to After Effects";

class MenuTest : public LeakCheck::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A clip whose "AE Comp" and "AE Project" hold `comp` and `project` when it is made (a clip
  // loaded from a document), or an unlinked new clip.
  TarvelHost::ClipID addClip(std::optional<std::string> comp = std::nullopt,
                             std::string project = {});
  std::shared_ptr<TarvelFCPPlugIn> instance(TarvelHost::ClipID clip) const;
  // The API manager the clip's instance was given.
  std::shared_ptr<RecordingAPIManager> recorder(TarvelHost::ClipID clip) const;

  std::vector<std::string> popupEntries(TarvelHost::ClipID clip) const;
  int32_t popupValue(TarvelHost::ClipID clip) const;
  double brightness(TarvelHost::ClipID clip) const;
  int32_t generation(TarvelHost::ClipID clip) const;
  std::string stringValue(TarvelHost::ClipID clip, uint32_t parameterID) const;

  // Runs `task` on the host thread and waits for it and for the changes it made to reach the
  // effect.
  void onHost(const std::function<void()>& task);
  // The user picks popup entry `index` in the inspector; returns once the effect has handled
  // the change (and what it changed in turn).
  void pick(TarvelHost::ClipID clip, int32_t index);
  // Serves `document` as the comp list from now on.
  void serveCompList(const std::string& document);

  std::vector<std::string> linesAbout(const std::string& prefix, const void* instance) const;
  static std::string address(const void* p);

  Log::Capture log;
  std::unique_ptr<aeside::TempProject> project;
  std::string projectPath;  // as the stand-in reports it
  std::unique_ptr<aeside::LinkServer> server;
  std::unique_ptr<Tarvel::Testing::TempDir> socketDir;
  std::optional<ScopedEnv> socketEnv;
  std::unique_ptr<TarvelHost::HostModel> host;

 private:
  mutable std::mutex recordersMutex_;
  // By instance address: the instance holds its manager without owning it.
  std::map<const void*, std::shared_ptr<RecordingAPIManager>> recorders_;
  std::optional<TarvelHost::SavedParameters> template_;
};
