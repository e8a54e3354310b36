// A Send from tarvel-host, run as a program against the After Effects stand-in over a real
// socket: play's send step and its lines (each failure as the popup shows it, an earlier
// failure never taken for a later one, the deadline), clips made from a file, and tarvel-host
// send's exit codes and summary; the round trip of a movie through a Send and back, decoded
// with FFmpeg.
#include <tarvel/aeside/ProResWriter.h>
#include <tarvel/media/MediaSource.h>
#include <tarvel/testing/StandinFixture.h>
#include "HostToolRun.h"

#include <tarvel/testing/WaitUntil.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The picture is small so that a whole movie stays in memory as floats: 64 x 36 x 4 floats for a
// frame, six frames. expectRoundTrip spells these numbers out again in the ffprobe line it
// expects, and the Send tests expect "frames=6" and "6 frames", so a change here has to be made
// there too.
constexpr int kMovieWidth = 64;
constexpr int kMovieHeight = 36;
constexpr int kMovieFrames = 6;

// Every pixel of every frame distinct, alpha from a quarter to opaque across the picture.
void movieFrame(int index, float* pixels) {
  // Red follows the column, green the row and blue the frame, so a shifted, flipped or misordered
  // picture shows up as a colour error. The +1 in both terms keeps the straight colour strictly
  // between 0 and 1: red runs from 1/65 to 64/65, blue from 1/7 to 6/7.
  for (int y = 0; y < kMovieHeight; ++y) {
    for (int x = 0; x < kMovieWidth; ++x) {
      float* p = pixels + (std::size_t(y) * kMovieWidth + std::size_t(x)) * 4;
      // Alpha is 0.25 at x = 0 and exactly 1 at x = 63. The colours below are multiplied by it,
      // because the pictures are compared as premultiplied values.
      const float alpha = 0.25f + 0.75f * float(x) / float(kMovieWidth - 1);
      p[0] = float(x + 1) / float(kMovieWidth + 1) * alpha;
      p[1] = float(y + 1) / float(kMovieHeight + 1) * alpha;
      p[2] = float(index + 1) / float(kMovieFrames + 1) * alpha;
      p[3] = alpha;
    }
  }
}

// The frames of a movie as FFmpeg decodes them one after another, as After Effects plays a
// comp (premultiplied RGBA floats); empty when it cannot.
std::vector<std::vector<float>> decodedFrames(const std::string& path, std::string* reason) {
  auto media = Media::MediaSource::open(path, reason);
  if (!media) return {};
  std::vector<std::vector<float>> frames;
  for (int k = 0; k < kMovieFrames; ++k) {
    std::vector<float> pixels(std::size_t(kMovieWidth) * kMovieHeight * 4);
    // Frame k is asked for at 24/1, the rate writeMovie gives the movie, so k counts the movie's
    // own frames. One failed decode throws away the frames already read; a caller therefore only
    // has to compare the size with kMovieFrames, and prints the reason when it differs.
    if (!media->decode(k, 24, 1, kMovieWidth, kMovieHeight, pixels.data(), reason)) return {};
    frames.push_back(std::move(pixels));
  }
  return frames;
}

class TarvelHostSend : public StandinTest {
 protected:
  std::string scriptFile(const std::string& text) {
    // One fixed name, so a second call in the same test overwrites the first script. Read the
    // outcome of one run before writing the next.
    const std::string path = socketDir_ + "/story";
    // The unnamed stream closes at the end of this statement, so the text is fully on disk before
    // the tool opens it.
    std::ofstream(path) << text;
    return path;
  }
  // For tests that need no script path. A test that checks an error naming the script and its line
  // calls scriptFile and runTool itself, since the path is not returned here.
  ToolRun play(const std::string& text, const std::vector<std::string>& environment = {}) {
    return runTool("tarvel-host", {"play", scriptFile(text)}, socketDir_, environment);
  }
  ToolRun send(std::vector<std::string> arguments,
               const std::vector<std::string>& environment = {}) {
    // The list is taken by value so that the subcommand can go in front without changing the
    // caller's rows.
    arguments.insert(arguments.begin(), "send");
    return runTool("tarvel-host", arguments, socketDir_, environment);
  }
  // A ProRes 4444 movie of movieFrame's pictures at 24 frames a second.
  std::string writeMovie() {
    const std::string path = socketDir_ + "/source.mov";
    std::string reason;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // write the path is still returned, and the test goes on to fail where it uses the movie.
    EXPECT_TRUE(aeside::writeProResMovie({.path = path,
                                          .width = kMovieWidth,
                                          .height = kMovieHeight,
                                          .rateNum = 24,
                                          .rateDen = 1,
                                          .frames = kMovieFrames},
                                         movieFrame, &reason))
        << reason;
    return path;
  }
  // An environment setting that points the tool at a socket path where the tests put nothing,
  // which makes it behave as if After Effects were not running.
  std::string noStandin() const { return "TARVEL_SOCKET=" + shellQuoted(socketDir_ + "/none"); }

  // The Send's movie beside the project matches the source movie, frame by frame.
  void expectRoundTrip(const std::string& source, const std::string& comp) {
    // The path is rebuilt from the comp's name: a Send's movie is named after the comp it links
    // to, so "Main" would be looked for as "Tarvel Media/Main.mov". An ASSERT that fails in this
    // helper ends only the helper, not the test that called it.
    const std::string sent =
        (std::filesystem::path(projectFile_).parent_path() / "Tarvel Media" / (comp + ".mov"))
            .string();
    ASSERT_TRUE(std::filesystem::exists(sent)) << sent;
    // With -count_frames ffprobe reads the stream and counts its frames instead of trusting a
    // number in the header, so a movie cut short is noticed. The fields come out in the order
    // codec, width, height, rate, frames.
    const ToolRun probe = runShell(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 " +
            shellQuoted(sent),
        socketDir_);
    EXPECT_EQ(probe.out, "prores,64,36,24/1,6\n") << probe.err;
    std::string reason;
    const std::vector<std::vector<float>> want = decodedFrames(source, &reason);
    ASSERT_EQ(want.size(), std::size_t(kMovieFrames)) << reason;
    const std::vector<std::vector<float>> got = decodedFrames(sent, &reason);
    ASSERT_EQ(got.size(), std::size_t(kMovieFrames)) << reason;
    // Colour is judged by its mean squared error over all frames, 6 x 64 x 36 x 3 = 41472 samples,
    // since ProRes is lossy. Alpha is judged by its single worst pixel, because an average would
    // hide a damaged edge.
    double squared = 0;
    std::size_t samples = 0;
    double alphaError = 0;
    for (int k = 0; k < kMovieFrames; ++k) {
      for (std::size_t i = 0; i < want[k].size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
          const double error = double(got[k][i + c]) - double(want[k][i + c]);
          squared += error * error;
          ++samples;
        }
        alphaError = std::max(alphaError, double(std::fabs(got[k][i + 3] - want[k][i + 3])));
      }
    }
    // The peak is 1.0, so 45 dB allows a mean squared error of about 0.0000316, or roughly 0.0056
    // for a typical sample. Identical pictures divide by zero, which gives infinity and passes.
    // The alpha limit is one step of a 10-bit scale, about 0.001.
    const double psnr = 10 * std::log10(1.0 / (squared / double(samples)));
    EXPECT_GE(psnr, 45.0);
    EXPECT_LE(alphaError, 1.0 / 1023);
  }
};

TEST_F(TarvelHostSend, TheSendStepPrintsTheFailureThePopupShows) {
  // Each Send's own failure, never the one an earlier Send left in the popup.
  const ToolRun r = play(
      "clip A --size 64x36 --frames 4\n"
      "analysis refuse \"No \\\"way\\\" \\\\ today\"\n"
      "send A\n"
      "show A\n"
      "analysis refuse-silently\n"
      "send A\n"
      "withhold FxAnalysisAPI\n"
      "send A\n");
  // A Send that fails is a result the step prints, not an error of the script: play goes on to the
  // next line and still exits 0.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  // Each script line prints one line, so the three sends are at indexes 2, 5 and 7. The message is
  // escaped again on output: its quotes and its backslash come back just as the script wrote them.
  EXPECT_EQ(lines[2], "send A frames=0 failed=\"No \\\"way\\\" \\\\ today\"");
  EXPECT_EQ(lines[5], "send A frames=0 failed=\"Final Cut refused the analysis pass\"");
  EXPECT_EQ(lines[7], "send A frames=0 failed=\"Final Cut did not offer frame analysis\"");
  // The only show follows the first send, so this is the popup as that failure left it. Read from
  // JSON, the entry holds the plain message without the escapes of the step line.
  const auto entries = lastShow(r.out, "A")["entries"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Send failed: No \"way\" \\ today"),
            entries.end())
      << r.out;

  // Without After Effects there is no project to send beside.
  const ToolRun alone = play("clip A --size 64x36\nsend A\n", {noStandin()});
  ASSERT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_EQ(stepLines(alone.out), (std::vector<std::string>{
                                      "clip A",
                                      "send A frames=0 failed=\"open and save a project in After "
                                      "Effects\"",
                                  }));
}

TEST_F(TarvelHostSend, TheSendStepGivesUpWhenTheSendShowsNoProgress) {
  // Without the action interface the effect's bump cannot show the failure in the popup.
  const std::string path = scriptFile(
      "withhold FxCustomParameterActionAPI_v4\n"
      "clip A --size 64x36\n"
      "send A --deadline 1\n"
      "show A\n");
  const ToolRun r = runTool("tarvel-host", {"play", path}, socketDir_, {noStandin()});
  // Exit 1 marks a step that failed while running, as opposed to 2 for a script that was refused.
  // The script stops there: neither the send nor the show after it prints a line.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tarvel-host: " + path +
                       ":3: the Send of A showed no progress for 1 s: no analysis pass ran, and "
                       "the clip was not linked and its popup shows no failure\n");
  EXPECT_EQ(stepLines(r.out),
            (std::vector<std::string>{"withhold FxCustomParameterActionAPI_v4", "clip A"}));
}

TEST_F(TarvelHostSend, BadSendAndSourceLinesStopTheScriptBeforeItRuns) {
  // The line is the one the error must name, counted from 1. In the remove row the clip did exist
  // earlier, so the check has to follow clips being removed as well as made. In the -1 row the
  // word after --deadline is taken as its value, not as another option.
  const struct {
    const char* script;
    int line;
    const char* reason;
  } rows[] = {
      {"send\n", 1, "usage: send NAME [--deadline SECONDS]"},
      {"send B\n", 1, "no clip named 'B'"},
      {"clip A\nremove A\nsend A\n", 3, "no clip named 'A'"},
      {"clip A\nsend A now\n", 2, "unexpected word 'now'"},
      {"clip A\nsend A --deadline soon\n", 2,
       "--deadline must be a decimal from 0 to 86400: 'soon'"},
      {"clip A\nsend A --deadline -1\n", 2, "--deadline must be a decimal from 0 to 86400: '-1'"},
      {"clip A\nsend A --wait 3\n", 2, "unknown option --wait"},
      {"clip A --source \"\"\n", 1, "--source needs a file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    const std::string path = scriptFile(row.script);
    const ToolRun r = runTool("tarvel-host", {"play", path}, socketDir_);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              "tarvel-host: " + path + ":" + std::to_string(row.line) + ": " + row.reason + "\n");
    // Several rows begin with a valid "clip A". Empty output proves that this step did not run
    // either, so the whole script is checked before its first step.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TarvelHostSend, AClipFromAFileTakesItsSizeUnlessToldAndAMissingFileFailsItsStep) {
  const std::string movie = writeMovie();
  const std::string own = socketDir_ + "/own.png";
  const std::string told = socketDir_ + "/told.png";
  // Clip A gives no size and must render at the movie's 64x36; clip B reads the same movie but is
  // told 32x18, and the given size wins.
  const ToolRun r =
      play("clip A --source " + movie + "\nrender A 0 --format bgra8 --out " + own +
           "\nclip B --source " + movie + " --size 32x18\nrender B 0 --out " + told + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readPng(own).width, kMovieWidth);
  EXPECT_EQ(readPng(own).height, kMovieHeight);
  EXPECT_EQ(readPng(told).width, 32);
  EXPECT_EQ(readPng(told).height, 18);

  const std::string missing = socketDir_ + "/missing.mov";
  const std::string path = scriptFile("clip A --source " + missing + "\n");
  const ToolRun failed = runTool("tarvel-host", {"play", path}, socketDir_);
  // Unlike an empty --source, a missing file is found only when the step runs, hence exit 1 and
  // not 2. The text after the path is left open, and the newline count makes sure that it remains
  // a single line.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.starts_with("tarvel-host: " + path + ":1: cannot read " + missing + ": "))
      << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1);
}

TEST_F(TarvelHostSend, SendCommandExitCodes) {
  const std::string movie = writeMovie();
  // A null reason means that only exit code 2 and the program's prefix are checked, not the
  // wording. The first row lacks both required options and expects the complaint about --source,
  // which fixes the order of the checks. /p.aep need not exist, as these runs end at their
  // arguments.
  const struct {
    std::vector<std::string> arguments;
    const char* reason;
  } usage[] = {
      {{}, "--source is required"},
      {{"--source", movie}, "--project is required"},
      {{"--source", "", "--project", "/p.aep"}, "--source needs a file"},
      {{"--source", movie, "--project", ""}, "--project needs the After Effects project's path"},
      {{"--source", movie, "--project", "/p.aep", "--size", "9"}, "--size must look like WxH: '9'"},
      {{"--source", movie, "--project", "/p.aep", "--rate", "0/1"}, nullptr},
      {{"--source", movie, "--project", "/p.aep", "--frames", "0"}, nullptr},
      {{"--source", movie, "--project", "/p.aep", "--deadline", "soon"}, nullptr},
      {{"--source", movie, "--project", "/p.aep", "--colour", "red"}, "unknown option --colour"},
  };
  for (const auto& row : usage) {
    SCOPED_TRACE(testing::PrintToString(row.arguments));
    const ToolRun r = send(row.arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.starts_with("tarvel-host: ")) << r.err;
    if (row.reason != nullptr) {
      EXPECT_TRUE(r.err.starts_with("tarvel-host: " + std::string(row.reason) + "\nusage: "))
          << r.err;
    }
    EXPECT_EQ(r.out, "");
  }

  // The run cannot start: one line each, exit 1.
  const std::string none = socketDir_ + "/none";
  const std::string missing = socketDir_ + "/missing.mov";
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string line;  // the whole standard error, or its beginning when it ends in "..."
  } failures[] = {
      {{"--source", movie, "--project", projectFile_},
       {"TARVEL_SOCKET=" + shellQuoted(none)},
       "tarvel-host: no After Effects stand-in answers on " + none +
           " (connect failed: No such file or directory); start one serving the project first: "
           "tarvel-ae-standin --project " +
           projectFile_ + " --socket " + none + "\n"},
      {{"--source", movie, "--project", "/elsewhere/film.aep"},
       {},
       "tarvel-host: the After Effects stand-in on " + socketDir_ + "/s.sock serves " +
           projectFile_ + ", not /elsewhere/film.aep\n"},
      {{"--source", missing, "--project", projectFile_},
       {},
       "tarvel-host: cannot read " + missing + ": ..."},
  };
  for (const auto& row : failures) {
    SCOPED_TRACE(row.line);
    const ToolRun r = send(row.arguments, row.environment);
    EXPECT_EQ(r.exitCode, 1);
    if (row.line.ends_with("...")) {
      // The three dots are cut off before comparing, so they are a mark for this loop and not text
      // the tool prints.
      EXPECT_TRUE(r.err.starts_with(row.line.substr(0, row.line.size() - 3))) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, row.line);
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TarvelHostSend, ASentMovieComesBackAsTheComp) {
  const std::string movie = writeMovie();
  // The deadline limits the time without progress, not the length of the Send, so 120 s leaves a
  // slow machine ample room.
  const ToolRun r = play("clip A --source " + movie + "\nsend A --deadline 120\nshow A\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = stepLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  std::smatch match;
  // The match points into lines[1], so the comp's name is copied out below. The pattern covers the
  // whole line, which rules out a trailing failure text.
  ASSERT_TRUE(std::regex_match(
      lines[1], match, std::regex("send A frames=6 linked=\"(FCP Send [0-9]{8}-[0-9]{6})\"")))
      << lines[1];
  const std::string comp = match[1];
  const auto shown = lastShow(r.out, "A");
  EXPECT_EQ(shown["comp"], comp);
  EXPECT_EQ(shown["project"], projectFile_);
  expectRoundTrip(movie, comp);
}

TEST_F(TarvelHostSend, SendCommandLinksAndSummarises) {
  const std::string movie = writeMovie();
  const ToolRun r = send({"--source", movie, "--project", projectFile_, "--deadline", "120"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch match;
  // std::smatch keeps iterators into the string it searched, so that string has to outlive the
  // match. The groups are the seconds, the frame rate, the movie's path and the comp's name, in
  // that order.
  const std::string out = r.out;
  ASSERT_TRUE(std::regex_match(
      out, match,
      std::regex("summary: 6 frames in ([0-9]+\\.[0-9]{2}) s, ([0-9]+\\.[0-9]) frames per second; "
                 "movie \"(.*)\"; linked to comp \"(FCP Send [0-9]{8}-[0-9]{6})\"\n")))
      << out;
  EXPECT_GT(std::stod(match[1]), 0.0);
  const std::string comp = match[4];
  EXPECT_EQ(match[3].str(),
            (std::filesystem::path(projectFile_).parent_path() / "Tarvel Media" / (comp + ".mov"))
                .string());
  expectRoundTrip(movie, comp);
}

TEST_F(TarvelHostSend, TheSummaryNamesTheMovieWithoutTheStandInsOwnFields) {
  // An After Effects side whose comp list names no movie for its comps.
  const std::string movie = writeMovie();
  aeside::Faults plain;
  plain.op = LinkOp::ListComps;
  // The reply lists only a comp called Main with no movie field, yet carries the real project and
  // session. The tool then has to work out the movie's path from the comp it linked, and the
  // summary must still name a file that exists.
  plain.replyPayload = nlohmann::json{
      {"comps", nlohmann::json::array({{{"name", "Main"}}})},
      {"project", projectFile_},
      {"session",
       server_->session()}}.dump();
  server_->setFaults(plain);
  const ToolRun r = send({"--source", movie, "--project", projectFile_, "--deadline", "120"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch match;
  const std::string out = r.out;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("movie \"(.*)\"; linked to comp \"(.*)\"")))
      << out;
  EXPECT_EQ(match[1].str(), (std::filesystem::path(projectFile_).parent_path() / "Tarvel Media" /
                             (match[2].str() + ".mov"))
                                .string());
  EXPECT_TRUE(std::filesystem::exists(match[1].str()));
}

TEST_F(TarvelHostSend, AHostKilledMidSendLeavesNoMovie) {
  // A long Send, killed (host and service) while its movie is being written.
  const std::filesystem::path media =
      std::filesystem::path(projectFile_).parent_path() / "Tarvel Media";
  const std::string story = socketDir_ + "/long";
  // 20000 frames keep the Send busy long enough to be caught while it writes.
  std::ofstream(story) << "clip A --size 320x180 --frames 20000\nsend A --deadline 600\n";
  const std::string pidFile = socketDir_ + "/pid";
  // The host runs in the background and the shell writes its process id to the file. The exit code
  // checked next is the shell's and says nothing about how the host fares.
  const ToolRun started =
      runShell(shellQuoted(programPath("tarvel-host")) + " play " + shellQuoted(story) +
                   " >/dev/null 2>&1 & echo $! > " + shellQuoted(pidFile),
               socketDir_);
  ASSERT_EQ(0, started.exitCode) << started.err;
  // Lists whatever is in the media folder, finished or not, and reads it afresh on each call.
  // Until the first Send creates the folder, the error code turns the failed open into an empty
  // list instead of an exception, so the wait below can poll it.
  auto partials = [&] {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(media, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  ASSERT_TRUE(
      Tarvel::Testing::waitUntil([&] { return !partials().empty(); }, std::chrono::seconds(60)));
  // The id is spliced into a shell command, so the newline that echo added is taken off first.
  std::string host = readFile(pidFile);
  while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
  // The shell looks up the host's children before it runs kill, while they still have the host as
  // their parent; once the host is gone they could no longer be found this way. Signal 9 leaves
  // neither side a chance to tidy up.
  const ToolRun killed = runShell("kill -9 $(pgrep -P " + host + ") " + host, socketDir_);
  EXPECT_EQ(0, killed.exitCode) << killed.err;
  // kill returns before the processes are necessarily gone, so they get a moment to end before the
  // folder is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // What was written has a hidden name that says it is partial: no file poses as a movie.
  for (const std::string& name : partials()) {
    EXPECT_TRUE(name.starts_with(".") && name.ends_with(".partial")) << name;
  }
  // The next Send there takes away what the ended processes left.
  const ToolRun next = play("clip B --size 64x36 --frames 2\nsend B --deadline 120\n");
  ASSERT_EQ(0, next.exitCode) << next.err;
  for (const std::string& name : partials()) {
    // The same listing now has to show finished movies only: a leftover partial file would fail
    // both halves of this check.
    EXPECT_TRUE(name.ends_with(".mov") && !name.starts_with(".")) << name;
  }
}

TEST_F(TarvelHostSend, AFlatColourComesBackFromTheMoviesOwnPlanes) {
  // Flat pictures of known codes, sent, and the movie's Y'CbCr planes decoded by their formula
  // (support/media): the codes come back within 0.15 % of their value, in either primaries.
  // (The movie's 12-bit planes are up to 1.4 codes off the exact Y'CbCr for saturated colours,
  // 0.12 % of blue 220; the goal is 0.1 %.)
  const struct {
    // The label names the case in a failure message. The byte count says how many bytes one code
    // takes in the raw file and has to agree with the pixel format: 1 for rgb24, 2 for rgb48le.
    const char* what;
    const char* pixelFormat;
    int width, height, bytes;
    std::vector<int> codes;  // R, G, B
    double scale;            // the largest code
  } sources[] = {
      {"8-bit", "rgb24", 64, 36, 1, {200, 100, 50}, 255},
      {"8-bit white", "rgb24", 64, 36, 1, {255, 255, 255}, 255},
      {"16-bit", "rgb48le", 64, 36, 2, {51400, 12345, 60000}, 65535},
      {"8-bit high definition", "rgb24", 1280, 720, 1, {30, 180, 220}, 255},
  };
  for (const auto& source : sources) {
    for (const char* primaries : {"709", "2020"}) {
      SCOPED_TRACE(std::string(source.what) + ", Rec. " + primaries);
      std::string raw;
      for (int i = 0; i < source.width * source.height; ++i) {
        for (int code : source.codes) {
          // Low byte first, as rgb48le wants it: 12345 is 0x3039 and is written as 0x39, 0x30. The
          // 8-bit codes need the first byte only.
          raw.push_back(char(code & 0xff));
          if (source.bytes == 2) raw.push_back(char(code >> 8));
        }
      }
      // Both files are reused by each pass, so ffmpeg needs -y to overwrite the picture of the
      // pass before.
      const std::string rawPath = socketDir_ + "/flat.raw";
      const std::string png = socketDir_ + "/flat.png";
      std::ofstream(rawPath, std::ios::binary) << raw;
      const ToolRun made =
          runShell("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(source.pixelFormat) +
                       " -s " + std::to_string(source.width) + "x" + std::to_string(source.height) +
                       " -i " + shellQuoted(rawPath) + " -c:v png " + shellQuoted(png),
                   socketDir_);
      ASSERT_EQ(0, made.exitCode) << made.err;
      // The primaries are set before the clip is made, so that the clip and its Send both run
      // under them.
      const ToolRun r = play(std::string("primaries ") + primaries + "\nclip A --source " + png +
                             " --frames 1\nsend A --deadline 120\n");
      ASSERT_EQ(r.exitCode, 0) << r.err;
      std::smatch match;
      const std::string out = r.out;
      ASSERT_TRUE(std::regex_search(out, match, std::regex("linked=\"(.*)\"")));
      const std::string movie = (std::filesystem::path(projectFile_).parent_path() /
                                 "Tarvel Media" / (match[1].str() + ".mov"))
                                    .string();
      std::string why;
      auto decoded = Media::MediaSource::open(movie, &why);
      ASSERT_TRUE(decoded) << why;
      std::vector<float> pixels(size_t(source.width) * source.height * 4);
      // Straight alpha gives colours that have not been multiplied by alpha, so they compare
      // directly with code / scale.
      ASSERT_TRUE(decoded->decode(0, 24, 1, source.width, source.height, pixels.data(), &why,
                                  Media::DecodedAlpha::Straight))
          << why;
      // The picture is flat, so two pixels stand for it: the first, and the start of the middle
      // row. For 64x36 that is index 1152, row 18, column 0.
      for (size_t pixel : {size_t(0), size_t(source.width) * source.height / 2}) {
        for (int c = 0; c < 3; ++c) {
          const double want = source.codes[c] / source.scale;
          // The floor of 0.0005 takes over below a value of one third. Code 200 of 255 is 0.784
          // and may be off by 0.00118; code 50 is 0.196, where 0.15 % would be only 0.00029, so
          // the floor applies.
          EXPECT_NEAR(want, pixels[pixel * 4 + c], std::max(0.0015 * want, 0.0005))
              << "channel " << c;
        }
        EXPECT_NEAR(1.0, pixels[pixel * 4 + 3], 1e-6);
      }
    }
  }
}

}  // namespace
