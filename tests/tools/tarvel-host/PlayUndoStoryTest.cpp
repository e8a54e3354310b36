// Undo stories through tarvel-host play, run as a program against the After Effects stand-in
// over a real socket, through the service and in process, in the editor's undo model and with
// one step per write: a Send undone six times is still one Send (one movie, one create-comp
// request), a pick undone goes back to unlinked, two clips sent at once each link to a comp of
// their own, and Send picked again while a Send runs leaves it to link.
#include <tarvel/testing/StandinFixture.h>
#include "HostToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class PlayUndoStory : public StandinTest {
 protected:
  ToolRun play(const std::string& text, const std::vector<std::string>& options) {
    const std::string path = socketDir_ + "/story";
    std::ofstream(path) << text;
    std::vector<std::string> arguments{"play", path};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runTool("tarvel-host", arguments, socketDir_);
  }
  size_t movies() const {
    const auto folder = std::filesystem::path(projectFile_).parent_path() / "Tarvel Media";
    std::error_code ignored;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ignored);
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  uint64_t createRequests() const { return server_->requestCount(LinkOp::CreateCompFromFile); }

  // Each way of running the host: through the service or in process, either undo model.
  const std::vector<std::vector<std::string>> hosts_ = {
      {}, {"--in-process"}, {"--undo-per-write"}, {"--undo-per-write", "--in-process"}};
};

bool editorModel(const std::vector<std::string>& options) {
  return std::find(options.begin(), options.end(), "--undo-per-write") == options.end();
}

TEST_F(PlayUndoStory, ASendUndoneSixTimesIsStillOneSend) {
  const std::string story =
      "clip A --size 64x36 --frames 6\n"
      "send A --deadline 120\n"
      "undo\nundo\nundo\nundo\nundo\nundo\n"
      "wait 2\n"
      "show A\n";
  for (const auto& options : hosts_) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const uint64_t requests = createRequests();
    const size_t moviesBefore = movies();
    const ToolRun r = play(story, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Lines lines = stepLines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("send A frames=6 linked=\"FCP Send .*\"")))
        << lines[1];
    EXPECT_EQ(createRequests(), requests + 1);
    EXPECT_EQ(movies(), moviesBefore + 1);
    if (editorModel(options)) {
      // Every step undone: the clip unlinked and its popup showing it, nothing left to undo.
      const auto shown = lastShow(r.out, "A");
      EXPECT_EQ(shown["comp"], "");
      EXPECT_EQ(shown["entries"].front(), "Choose a comp");
      EXPECT_TRUE(shown["undo"].empty()) << shown["undo"];
      EXPECT_EQ(lines[7], "undo none");
    }
  }
}

TEST_F(PlayUndoStory, APickUndoneGoesBackToUnlinkedAndThePopupDoesWhatItShows) {
  const std::string story =
      "clip A --size 64x36\n"
      "pick A Main\n"
      "wait 1\n"
      "undo\nundo\nundo\n"
      "show A\n"
      "pick A \"Lower Third\"\n"
      "show A\n";
  for (const auto& options : hosts_) {
    if (!editorModel(options)) continue;
    SCOPED_TRACE(::testing::PrintToString(options));
    const ToolRun r = play(story, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Lines lines = stepLines(r.out);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[5], "undo none");
    const std::regex show("show A (\\{.*\\})");
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[6], first, show)) << lines[6];
    const auto unlinked = nlohmann::ordered_json::parse(first[1].str());
    EXPECT_EQ(unlinked["comp"], "");
    EXPECT_EQ(unlinked["generation"], 0);
    EXPECT_EQ(unlinked["entries"].front(), "Choose a comp");
    const auto linked = lastShow(r.out, "A");
    EXPECT_EQ(linked["comp"], "Lower Third");
    EXPECT_EQ(linked["entries"].front(), "Lower Third");
  }
}

TEST_F(PlayUndoStory, TwoClipsSentInOneGoAndSendPickedAgainWhileTheyRun) {
  // After Effects takes 1.5 s to build the first comp asked for (A's: its pass is far shorter)
  // and 6 s for the next (B's), so both Sends are still under way when "send" picks Send on
  // each clip once more, B's after A's has linked. Each second pick is refused and leaves its
  // Send to link.
  aeside::Faults slow;
  slow.op = LinkOp::CreateCompFromFile;
  slow.requests = 1;
  slow.replyDelay = std::chrono::milliseconds(1500);
  aeside::Faults slower = slow;
  slower.requests = -1;
  slower.replyDelay = std::chrono::milliseconds(6000);
  const std::string story =
      "clip A --size 64x36 --frames 6\n"
      "clip B --size 64x36 --frames 240\n"
      "pick A \"Send clip to After Effects\"\n"
      "pick B \"Send clip to After Effects\"\n"
      "send A --deadline 120\n"
      "send B --deadline 120\n"
      "show A\n"
      "show B\n";
  for (const auto& options : hosts_) {
    if (!editorModel(options)) continue;
    SCOPED_TRACE(::testing::PrintToString(options));
    server_->setFaults(slow);
    server_->addFaults(slower);
    const uint64_t requests = createRequests();
    const size_t moviesBefore = movies();
    const ToolRun r = play(story, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Lines lines = stepLines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    const auto a = lastShow(r.out, "A");
    const auto b = lastShow(r.out, "B");
    EXPECT_EQ(lines[4], "send A frames=6 linked=" + a["comp"].dump()) << lines[4];
    EXPECT_EQ(lines[5], "send B frames=240 linked=" + b["comp"].dump()) << lines[5];
    EXPECT_TRUE(a["comp"].get<std::string>().starts_with("FCP Send ")) << a;
    EXPECT_NE(a["comp"], b["comp"]);
    for (const auto* shown : {&a, &b}) {
      for (const auto& entry : (*shown)["entries"]) {
        EXPECT_FALSE(entry.get<std::string>().starts_with("Send failed")) << entry;
      }
    }
    EXPECT_EQ(createRequests(), requests + 2) << r.out << r.err;
    EXPECT_EQ(movies(), moviesBefore + 2);
  }
}

}  // namespace
