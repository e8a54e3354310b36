// tarvel-host play, run as a program against the After Effects stand-in over a real socket:
// the script checked whole before any step runs, a failing step, quoting, standard input, each
// step's printed line, show's JSON, render counts and messages, run's status, undo none, and the
// viewer's lines.
#include <tarvel/testing/StandinFixture.h>
#include "HostToolRun.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tarvel/testing/WaitUntil.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Stories that their own tests check, and that StoriesPrintTheSameInTheServiceAndInProcess plays
// both ways.
constexpr char kEveryStepStory[] =
    "undo\n"
    "redo\n"
    "clip A\n"
    "set A 1 2.5\n"
    "set A 2 7\n"
    "undo\n"
    "redo\n"
    "front com.adobe.AfterEffects\n"
    "front none\n"
    "front host\n"
    "seek 3\n"
    "wait 0\n"
    "wait 0.25\n"
    "run exit 3\n"
    "run echo \"two  words\" | tr a-z A-Z\n"
    "primaries 2020\n"
    "primaries 709\n"
    "analysis refuse \"No thanks\"\n"
    "analysis refuse-silently\n"
    "analysis accept\n"
    "withhold FxUndoAPI\n"
    "offer FxUndoAPI\n"
    "remove A\n";

constexpr char kPickStory[] =
    "clip A --size 64x36\n"
    "pick A Main\n"
    "show A\n"
    "pick A #0\n";

// The effects begin a second into their clips, after the playhead: the viewer shows none of
// them, so every fetch and cache hit here is the render steps' own. The wait lets A's watch
// take its first look at Main (half a second in), which gives the frame cache a new key: on a
// slow build it could otherwise fall between the two renders of frame 29.
std::string renderCountsStory(const std::string& raw, const std::string& png) {
  return "clip A --comp Main --size 160x90 --effect-start 1/1\n"
         "wait 1.5\n"
         "render A 29 --tiles 4 --out " +
         raw +
         "\n"
         "render A 29 --tiles 4 --format bgra8 --out " +
         png +
         "\n"
         "render A 30\n"
         "clip U --size 64x36 --effect-start 1/1\n"
         "render U 24\n"
         "clip B --comp \"No \\\"such\\\" \\\\ comp\" --size 64x36 --effect-start 1/1\n"
         "render B 24\n";
}

// A stand-in of the script's own on a socket of its own, stopped and started again. The steps
// render frames away from the playhead, so that no frame the viewer fetched serves them.
std::string ownStandInStory(const std::string& projectFile) {
  return "ae start " + projectFile +
         "\n"
         "clip A --comp Main --size 64x36\n"
         "render A 30\n"
         "ae edit Main\n"
         "ae stop\n"
         "render A 31\n"
         "ae start " +
         projectFile +
         "\n"
         "render A 32\n";
}

class TarvelHostPlay : public StandinTest {
 protected:
  std::string scriptFile(const std::string& text, const std::string& name = "story") {
    const std::string path = socketDir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  ToolRun play(const std::string& text, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"play", scriptFile(text)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool("tarvel-host", arguments, socketDir_);
  }
};

TEST_F(TarvelHostPlay, TheWholeScriptIsCheckedBeforeAnyStepRuns) {
  const struct {
    const char* script;
    int line;
    const char* reason;
  } rows[] = {
      {"jump A\n", 1, "unknown step 'jump'"},
      {"clip A\n\n# a comment\nset A 6 1\n", 4, "parameter ID must be 1 to 5: '6'"},
      {"clip A\nset A 1 bright\n", 2, "parameter 1 takes a number: 'bright'"},
      {"clip A\nset A 2 1.5\n", 2, "parameter 2 takes a whole number: '1.5'"},
      {"clip A\nset A 3\n", 2, "usage: set NAME ID VALUE"},
      {"set B 1 1\n", 1, "no clip named 'B'"},
      {"clip A\nremove A\nshow A\n", 3, "no clip named 'A'"},
      {"clip A\nclip A\n", 2, "there is a clip named 'A' already"},
      {"clip A --size 10\n", 1, "--size must look like WxH: '10'"},
      {"clip A --color red\n", 1, "unknown option --color"},
      {"clip A --project P\n", 1, "--project needs --comp"},
      {"clip A\nset A 3 \"Main\n", 2, "a quote is not closed"},
      {"wait -1\n", 1, "SECONDS must be a decimal from 0 to 86400: '-1'"},
      {"wait soon\n", 1, "SECONDS must be a decimal from 0 to 86400: 'soon'"},
      {"seek x\n", 1, "FRAME must be a whole number from 0 to 100000000: 'x'"},
      {"clip A\nrender A --format rgb\n", 2, "--format must be rgba32f, rgba16f or bgra8: 'rgb'"},
      {"clip A\nrender A --out a.tif\n", 2, "--out FILE must end in .raw, .exr or .png: 'a.tif'"},
      {"clip A\nrender A 1 2\n", 2, "unexpected word '2'"},
      {"primaries 601\n", 1, "primaries must be 709 or 2020: '601'"},
      {"analysis maybe\n", 1, "analysis takes accept, refuse [TEXT] or refuse-silently: 'maybe'"},
      {"front\n", 1, "usage: front host|none|BUNDLE-ID"},
      {"clip A\npick A\n", 2, "usage: pick NAME ENTRY"},
      {"clip A\npick A #x\n", 2, "#K picks entry K, a whole number from 0: '#x'"},
      {"undo 2\n", 1, "usage: undo"},
      {"run\n", 1, "usage: run COMMAND..."},
      {"ae stop\n", 1, "no After Effects stand-in runs (ae start PROJECT first)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    // A first step that would leave a mark shows that nothing ran.
    const std::string mark = socketDir_ + "/ran";
    const std::string script = "run touch " + mark + "\n" + row.script;
    const std::string path = scriptFile(script);
    const ToolRun r = runTool("tarvel-host", {"play", path}, socketDir_);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "tarvel-host: " + path + ":" + std::to_string(row.line + 1) + ": " +
                         row.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  // Unknown protocols name the host's.
  const ToolRun r = play("withhold FxTeleportAPI\n");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find(":1: unknown protocol 'FxTeleportAPI' (the host's: "
                       "FxParameterCreationAPI_v5, "),
            std::string::npos)
      << r.err;
}

TEST_F(TarvelHostPlay, AFailingStepEndsTheRunAfterTheStepsBeforeIt) {
  const std::string path = scriptFile("clip A\nshow A\npick A Nowhere\nshow A\n");
  const ToolRun r = runTool("tarvel-host", {"play", path}, socketDir_);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "clip A");
  EXPECT_TRUE(lines[1].starts_with("show A {")) << lines[1];
  // The reason lists the entries the popup shows.
  const std::string reason =
      "tarvel-host: " + path + ":3: the popup of A has no entry \"Nowhere\" (#0 \"Choose a comp\"";
  EXPECT_TRUE(r.err.starts_with(reason)) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(TarvelHostPlay, QuotedWordsHoldSpacesQuotesAndBackslashes) {
  const ToolRun r = play(
      "clip \"my clip\"\n"
      "set \"my clip\" 3 \"Main \\\"cut\\\" \\\\ two\"\n"
      "set \"my clip\" 4 \"\"\n"
      "set \"my clip\" 4 a\"b c\"d\n"
      "show \"my clip\"\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto shown = lastShow(r.out, "my clip");
  EXPECT_EQ(shown["comp"], "Main \"cut\" \\ two");
  EXPECT_EQ(shown["project"], "ab cd");
}

TEST_F(TarvelHostPlay, ReadsTheScriptFromStandardInput) {
  const ToolRun r = runShell(
      "printf 'undo\\nclip A\\nseek 2\\n' | " + shellQuoted(programPath("tarvel-host")) + " play -",
      socketDir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(stepLines(r.out), (std::vector<std::string>{"undo none", "clip A", "seek 2"}));
}

TEST_F(TarvelHostPlay, EachStepPrintsItsLine) {
  const ToolRun r = play(kEveryStepStory);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(stepLines(r.out), (std::vector<std::string>{"undo none",
                                                        "redo none",
                                                        "clip A",
                                                        "set A 1",
                                                        "set A 2",
                                                        "undo Generation",
                                                        "redo Generation",
                                                        "front com.adobe.AfterEffects",
                                                        "front none",
                                                        "front host",
                                                        "seek 3",
                                                        "wait 0",
                                                        "wait 0.25",
                                                        "run status=3",
                                                        "TWO  WORDS",
                                                        "run status=0",
                                                        "primaries 2020",
                                                        "primaries 709",
                                                        "analysis refuse No thanks",
                                                        "analysis refuse-silently",
                                                        "analysis accept",
                                                        "withhold FxUndoAPI",
                                                        "offer FxUndoAPI",
                                                        "remove A"}));
}

TEST_F(TarvelHostPlay, ShowPrintsTheClipAsOneJSONObject) {
  const ToolRun r = play(
      "clip A\n"
      "set A 2 12\n"
      "set A 3 Main\n"
      "undo\n"
      "show A\n"
      "clip B --comp Main --project /tmp/p.aep\n"
      "set B 1 0.30000000000000004\n"
      "show B\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto a = lastShow(r.out, "A");
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"comp", "project", "generation", "brightness", "popup",
                                            "entries", "undo", "redo"}));
  EXPECT_EQ(a["comp"], "");
  EXPECT_EQ(a["project"], "");
  EXPECT_EQ(a["generation"], 12);
  EXPECT_EQ(a["popup"], 0);
  ASSERT_TRUE(a["entries"].is_array() && !a["entries"].empty());
  EXPECT_EQ(a["entries"].front(), "Choose a comp");
  // The user's steps, oldest first, after whatever the effect did on its own before them.
  const auto undo = a["undo"].get<std::vector<std::string>>();
  ASSERT_GE(undo.size(), 1u);
  EXPECT_EQ(undo.back(), "Generation");
  EXPECT_EQ(a["redo"], nlohmann::ordered_json::array({"AE Comp"}));

  // A clip from a saved document holds its link from the start, without an edit of it.
  const auto b = lastShow(r.out, "B");
  EXPECT_EQ(b["comp"], "Main");
  EXPECT_EQ(b["project"], "/tmp/p.aep");
  EXPECT_EQ(b["brightness"].get<double>(), 0.30000000000000004);  // every digit kept
  for (const auto& name : b["undo"]) EXPECT_NE(name, "AE Comp");
}

TEST_F(TarvelHostPlay, PickLinksTheClipThroughItsPopup) {
  const ToolRun r = play(kPickStory);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "pick A index=1");  // the stand-in's comps follow "Choose a comp"
  EXPECT_EQ(lines[3], "pick A index=0");
  const auto shown = lastShow(r.out, "A");
  EXPECT_EQ(shown["comp"], "Main");
  EXPECT_EQ(shown["entries"].front(), "Main");  // the linked comp first
}

TEST_F(TarvelHostPlay, RenderPrintsTheCountsOfItsOwnRender) {
  const std::string raw = socketDir_ + "/frame.raw";
  const std::string png = socketDir_ + "/frame.png";
  const ToolRun r = play(renderCountsStory(raw, png));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  const std::regex counted(
      "render ([A-Z]) frame=([0-9]+) fetches=([0-9]+) hits=([0-9]+) cards=([0-9]+) "
      "ms=[0-9]+\\.[0-9](.*)");
  const struct {
    size_t line;
    const char* clip;
    const char* frame;
    const char* fetches;
    const char* hits;
    const char* cards;
    const char* rest;
  } rows[] = {
      {2, "A", "29", "1", "3", "0", ""},  // one fetch for four tiles
      {3, "A", "29", "0", "4", "0", ""},  // the frame again, from the cache
      {4, "A", "30", "1", "0", "0", ""},
      {6, "U", "24", "0", "0", "1", " message=\"no comp chosen\""},
      {8, "B", "24", "1", "0", "1",
       " message=\"comp \\\"No \\\"such\\\" \\\\ comp\\\": composition not found\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(lines[row.line]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[row.line], match, counted));
    EXPECT_EQ(match[1], row.clip);
    EXPECT_EQ(match[2], row.frame);
    EXPECT_EQ(match[3], row.fetches);
    EXPECT_EQ(match[4], row.hits);
    EXPECT_EQ(match[5], row.cards);
    EXPECT_EQ(match[6], row.rest);
  }
  EXPECT_EQ(viewerLines(r.out), std::vector<std::string>{});
  EXPECT_EQ(readFile(raw).size(), size_t(160) * 90 * 8);  // rgba16f
  const Png picture = readPng(png);
  EXPECT_EQ(picture.width, 160);
  EXPECT_EQ(picture.height, 90);
}

TEST_F(TarvelHostPlay, TheViewerShowsEveryChangeAndTheNewClip) {
  const ToolRun r = play(
      "clip A --comp Main --size 160x90\n"
      "seek 4\n"
      "set A 3 \"\"\n"
      "undo\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> viewer = viewerLines(r.out);
  ASSERT_FALSE(viewer.empty()) << r.out;
  // The last thing on screen is the linked comp at the playhead, fetched or from the cache.
  const std::regex line(
      "render A frame=([0-9]+) fetches=([0-9]+) hits=([0-9]+) cards=0 ms=[0-9.]+ viewer");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(viewer.back(), match, line)) << viewer.back();
  EXPECT_EQ(match[1], "4");
  EXPECT_EQ(std::stoi(match[2]) + std::stoi(match[3]), 4);
  for (const std::string& v : viewer) {
    EXPECT_TRUE(v.starts_with("render A frame=")) << v;
  }
}

TEST_F(TarvelHostPlay, ARenderAtThePlayheadTakesTheViewersFrame) {
  // The viewer shows the playhead's frame; once the watch has taken its first look (its bump
  // changes the render state, and the viewer renders again), a render step at the playhead asks
  // for the same frame by the same time and finds it in the effect's cache.
  const ToolRun r = play(
      "clip A --comp Main --size 160x90\n"
      "wait 3\n"
      "render A --tiles 4\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  ASSERT_FALSE(viewerLines(r.out).empty()) << r.out;
  EXPECT_TRUE(lines[2].starts_with("render A frame=0 fetches=0 hits=4 cards=0 ")) << r.out;
}

TEST_F(TarvelHostPlay, RunsTheAfterEffectsStandInOfItsOwn) {
  const std::string socket = socketDir_ + "/own.sock";
  const std::string script = scriptFile(ownStandInStory(projectFile_));
  const ToolRun r = runTool("tarvel-host", {"play", script}, socketDir_,
                            {"TARVEL_SOCKET=" + shellQuoted(socket)});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "ae start " + projectFile_);
  EXPECT_TRUE(lines[2].find(" cards=0 ") != std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "ae edit Main");
  EXPECT_EQ(lines[4], "ae stop");
  EXPECT_TRUE(lines[5].find(" cards=1 ") != std::string::npos) << lines[5];
  EXPECT_TRUE(lines[5].find("connect failed") != std::string::npos) << lines[5];
  EXPECT_TRUE(lines[7].find(" fetches=1 hits=0 cards=0 ") != std::string::npos) << lines[7];
  EXPECT_FALSE(std::filesystem::exists(socket));  // the script's stand-in ended with it
}

// What play prints of its steps, apart from what differs between any two runs: the times of
// renders, and parameter 1, where the effect keeps the key of its popup (a number drawn at
// random in each process).
std::vector<std::string> comparableSteps(const std::string& out) {
  static const std::regex time("ms=[0-9]+\\.[0-9]");
  static const std::regex menuKey("\"brightness\":[0-9.]+");
  std::vector<std::string> lines;
  for (const std::string& line : stepLines(out)) {
    lines.push_back(
        std::regex_replace(std::regex_replace(line, time, "ms=T"), menuKey, "\"brightness\":KEY"));
  }
  return lines;
}

TEST_F(TarvelHostPlay, StoriesPrintTheSameInTheServiceAndInProcess) {
  const std::string socket = socketDir_ + "/own.sock";
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> environment;
  } stories[] = {
      {"every step", kEveryStepStory, {}},
      {"pick", kPickStory, {}},
      {"render counts",
       renderCountsStory(socketDir_ + "/frame.raw", socketDir_ + "/frame.png"),
       {}},
      {"own stand-in", ownStandInStory(projectFile_), {"TARVEL_SOCKET=" + shellQuoted(socket)}},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    const std::string path = scriptFile(story.script);
    const ToolRun service = runTool("tarvel-host", {"play", path}, socketDir_, story.environment);
    const ToolRun inProcess =
        runTool("tarvel-host", {"play", path, "--in-process"}, socketDir_, story.environment);
    ASSERT_EQ(service.exitCode, 0) << service.err;
    ASSERT_EQ(inProcess.exitCode, 0) << inProcess.err;
    EXPECT_FALSE(stepLines(service.out).empty());
    EXPECT_EQ(comparableSteps(service.out), comparableSteps(inProcess.out));
    EXPECT_EQ(service.err, inProcess.err);
  }
}

}  // namespace

namespace {

// The processes whose environment holds `entry` ("NAME=VALUE").
std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = readFile(dir.path().string() + "/environ");
    std::string::size_type at = 0;
    while (at < environ.size()) {
      const std::string::size_type end = environ.find('\0', at);
      if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, entry) == 0) {
        // A zombie not yet reaped has no environment to read: what is found here runs.
        found.push_back(pid_t(std::stoi(name)));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

using TarvelHostStop = TarvelHostPlay;

TEST_F(TarvelHostStop, AStopSignalEndsWhatTheRunStartedAndRemovesItsFolders) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // Its own temporary folder, which its children's environments name too.
    const std::string temp = socketDir_ + "/temp-" + std::to_string(signal);
    std::filesystem::create_directories(temp);
    const std::string script = scriptFile(
        "ae start " + projectFile_ + "\nclip A --comp Main --size 64x36\nwait 60\n", "stop-story");
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, out[0]);
    const std::string program = programPath("tarvel-host");
    const std::string tmpdir = "TMPDIR=" + temp;
    const std::string socket = "TARVEL_SOCKET=" + socketDir_ + "/own-" + std::to_string(signal);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).starts_with("TMPDIR=") || std::string(*e).starts_with("TARVEL_SOCKET=")) {
        continue;
      }
      env.push_back(*e);
    }
    env.push_back(const_cast<char*>(tmpdir.c_str()));
    env.push_back(const_cast<char*>(socket.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"tarvel-host", "play", script.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, program.c_str(), &files, nullptr, const_cast<char**>(argv),
                               env.data()));
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    // Once the clip is made, the run waits in its last step.
    std::string printed;
    char buffer[256];
    while (printed.find("clip A\n") == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      printed.append(buffer, size_t(n));
    }
    ASSERT_NE(printed.find("clip A\n"), std::string::npos) << printed;
    ASSERT_FALSE(processesWithEnvironment(tmpdir).empty());  // the service and the stand-in
    ASSERT_EQ(0, ::kill(pid, signal));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // Nothing it started runs on, and its folders are gone.
    std::vector<pid_t> left;
    EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
      left = processesWithEnvironment(tmpdir);
      return left.empty();
    })) << ::testing::PrintToString(left);
    for (const pid_t p : left) ::kill(p, SIGKILL);
    EXPECT_EQ(folderNames(temp), std::vector<std::string>{});
  }
}

}  // namespace
