// Reading the project file: every broken rule gives a line naming the file, the comp and the
// rule, and a broken edit never loses the comps already served.
#include <tarvel/aeside/ProjectFile.h>
#include "ServerFixture.h"

#include <fstream>

namespace aeside::test {
namespace {

// Three comps take the three accepted forms of a rate: a decimal, a fraction in text and a plain
// integer. Their lengths come as seconds, as a frame count and as a fraction of a second. The
// unknown key "extra" in C must not make the parse fail.
TEST(ProjectFile, ReadsSizesRatesLengthsAndContent) {
  TempDir dir("tarvel-aes");
  // The project gives the bare name "clip.mov", so the parser has to resolve it against the
  // directory of the project path passed to it. The file must exist, because a missing media file
  // is refused, but its bytes are never decoded here.
  const auto movie = dir.path() / "clip.mov";
  { std::ofstream(movie) << "not decoded while parsing"; }
  std::vector<CompDef> comps;
  std::string error;
  ASSERT_TRUE(parseProject(R"({"comps": [
      {"name": "A", "width": 1920, "height": 1080, "frameRate": 23.976, "duration": 10},
      {"name": "B", "width": 8, "height": 4, "frameRate": "30000/1001", "frames": 7,
       "content": {"type": "movie", "path": "clip.mov"}},
      {"name": "C", "width": 2, "height": 2, "frameRate": 25, "duration": "1/2", "extra": 1}]})",
                           dir.path() / "p.json", comps, &error))
      << error;
  ASSERT_EQ(comps.size(), 3u);
  // The decimal 23.976 has to become the exact fraction 24000/1001. Kept as 23976/1000 it would be
  // a slightly different rate.
  EXPECT_EQ(comps[0].info.frameRateNum, 24000u);
  EXPECT_EQ(comps[0].info.frameRateDen, 1001u);
  // 10 * 24000 / 1001 is about 239.76, so cutting off the fraction would give 239.
  EXPECT_EQ(comps[0].info.frameCount, 240);  // 10 s at 23.976 fps, to the nearest frame
  // Comp A has no "content" entry, which means a test pattern.
  EXPECT_EQ(comps[0].info.content, CompContent::Pattern);
  EXPECT_EQ(comps[1].info.frameRateNum, 30000u);
  EXPECT_EQ(comps[1].info.frameCount, 7);
  EXPECT_EQ(comps[1].info.content, CompContent::Movie);
  EXPECT_EQ(comps[1].info.mediaPath, movie.string());
  // Half a second at 25 fps is 12.5 frames. Rounding halves to even would give 12, so this pins
  // the direction of a tie.
  EXPECT_EQ(comps[2].info.frameCount, 13);  // 12.5 frames round away from zero
}

// Each row breaks one rule and goes through the same checks. Where the fault lies in a comp, the
// line gives its index, and its name too once that is known: "comps[0]" for a comp without a name,
// "comps[0] "A"" for one with it.
TEST(ProjectFile, EachBrokenRuleIsNamed) {
  struct Row {
    const char* text;
    const char* expected;  // part of the error line
  };
  const Row rows[] = {
      {"{", "not valid JSON"},
      {"[]", "must be an object"},
      {R"({"comp": []})", "needs a \"comps\" array"},
      {R"({"comps": [7]})", "comps[0]: must be an object"},
      {R"({"comps": [{"width": 2, "height": 2, "frameRate": 24, "duration": 1}]})",
       "comps[0]: \"name\" must be a non-empty string"},
      {R"({"comps": [{"name": "A", "width": 0, "height": 2, "frameRate": 24, "duration": 1}]})",
       "comps[0] \"A\": \"width\" must be an integer from 1 to 65536"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2.5, "frameRate": 24, "duration": 1}]})",
       "\"height\" must be an integer"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 0, "duration": 1}]})",
       "\"frameRate\" must be"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": "24/0", "duration": 1}]})",
       "\"frameRate\" must be"},
      // A denominator so large that a thousand times it does not fit 64 bits.
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": "1/9223372036854775807",
           "duration": 1}]})",
       "\"frameRate\" must be"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24}]})",
       "needs \"duration\" (seconds) or \"frames\""},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "duration": -1}]})",
       "\"duration\" must be more than 0"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "frames": 0}]})",
       "\"frames\" must be a positive integer"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "frames": 1,
           "content": {"type": "hologram"}}]})",
       "\"content\" type must be \"pattern\", \"movie\" or \"image\", not \"hologram\""},
      // A type that is not a text is refused like an unknown one, not thrown out of the parse.
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "frames": 1,
           "content": {"type": 5}}]})",
       "\"content\" type must be \"pattern\", \"movie\" or \"image\", not 5"},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "frames": 1,
           "content": {"type": "movie"}}]})",
       "\"content\" of type movie needs a \"path\""},
      {R"({"comps": [{"name": "A", "width": 2, "height": 2, "frameRate": 24, "frames": 1,
           "content": {"type": "image", "path": "missing.png"}}]})",
       "is missing or not a file"},
  };
  // The vector starts with one marked comp, so a parse that clears or partly fills its output
  // before failing shows up in the checks below.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<CompDef> comps(1);
    comps[0].info.name = "kept";
    std::string error;
    // The text is passed in directly and the path need not exist. It appears in the error line and
    // is the base for relative media paths such as "missing.png".
    EXPECT_FALSE(parseProject(row.text, "/projects/p.json", comps, &error));
    EXPECT_NE(error.find("project /projects/p.json"), std::string::npos) << error;
    EXPECT_NE(error.find(row.expected), std::string::npos) << error;
    // This one is an ASSERT because the next line indexes the vector.
    ASSERT_EQ(comps.size(), 1u) << "a failed parse leaves the comps alone";
    EXPECT_EQ(comps[0].info.name, "kept");
  }
}

using ProjectServing = ServerTest;

// The options are filled in by hand, since startServer() asserts that the server starts and here
// it must not.
TEST_F(ProjectServing, ABrokenProjectDoesNotStart) {
  std::string error;
  // Creating the temporary project succeeds although comp A lacks its width: the text is written
  // as it is, and only the server's start judges it.
  project_ = TempProject::create(R"({"comps": [{"name": "A"}]})", &error);
  ASSERT_TRUE(project_) << error;
  ServerOptions options;
  options.socketPath = socketPath_;
  options.projectPath = project_->file().string();
  EXPECT_FALSE(LinkServer::start(options, &error));
  EXPECT_NE(error.find("comps[0] \"A\": \"width\""), std::string::npos) << error;
  // A refused start must leave no socket behind.
  EXPECT_FALSE(std::filesystem::exists(socketPath_));

  // The directory exists but this file was never written, so the error is about reading and not
  // about the content.
  options.projectPath = (project_->dir() / "absent.json").string();
  EXPECT_FALSE(LinkServer::start(options, &error));
  EXPECT_NE(error.find("absent.json: cannot be read"), std::string::npos) << error;
}

TEST_F(ProjectServing, ABrokenEditKeepsTheCompsUntilItIsMended) {
  startServer();
  // Taken before any edit, so that both the failed and the mended reload can be measured against
  // it.
  const uint64_t before = *server_->revision("Main");
  ASSERT_TRUE(project_->rewrite(R"({"comps": [{"name": "Main", "width": "wide"}]})"));
  std::string error;
  // Reloading by hand gives the result at once, with no wait for the file watch. The same error
  // text must stay available from lastProjectError() afterwards.
  EXPECT_FALSE(server_->reloadProject(&error));
  EXPECT_NE(error.find("\"width\""), std::string::npos) << error;
  EXPECT_EQ(server_->lastProjectError(), error);
  // Nothing lost: both comps are still served, at the same revision.
  EXPECT_EQ(server_->comps().size(), 2u);
  EXPECT_EQ(frame("Other", 0, 1).header.status, 0);
  EXPECT_EQ(*server_->revision("Main"), before);

  // The mended text lengthens "Main" from 2 to 3 seconds and drops "Other", so one reload shows
  // both a changed entry and a removed one.
  ASSERT_TRUE(project_->rewrite(
      R"({"comps": [{"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 3}]})"));
  ASSERT_TRUE(server_->reloadProject(&error)) << error;
  // A successful reload clears the stored error.
  EXPECT_TRUE(server_->lastProjectError().empty());
  EXPECT_EQ(server_->comps().size(), 1u);
  EXPECT_EQ(frame("Other", 0, 1).header.status, kLinkStatusCompNotFound);
  // One step up in total: the broken edit used up no revision, or this would be before + 2.
  EXPECT_EQ(*server_->revision("Main"), before + 1);
}

}  // namespace
}  // namespace aeside::test
