// Revisions and sessions: editing the project file raises the revision of the comps whose entry
// changed, a bump (what SIGUSR1 does in the program) raises them too, and every start has a
// new session.
#include "ServerFixture.h"

#include <chrono>
#include <fstream>
#include <map>

namespace aeside::test {
namespace {

using Revisions = ServerTest;

using Tarvel::Testing::waitUntil;

// The comp's revision once the watch has raised it above `old` (the old one if it never does).
std::optional<uint64_t> revisionAfterAChange(LinkServer& server, const std::string& comp,
                                             uint64_t old) {
  EXPECT_TRUE(waitUntil([&] { return server.revision(comp) != old; })) << comp << " kept " << old;
  return server.revision(comp);
}

TEST_F(Revisions, EditingTheFileRaisesTheRevisionOfTheChangedCompOnly) {
  ServerOptions options;
  options.watchInterval = std::chrono::milliseconds(10);
  startServer({}, options);
  const uint64_t main = revision("Main").header.revision;
  const uint64_t other = revision("Other").header.revision;
  EXPECT_EQ(main, 1u);

  ASSERT_TRUE(project_->rewrite(R"({"comps": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 3},
    {"name": "Other", "width": 32, "height": 16, "frameRate": 30, "duration": 1}
  ]})"));
  EXPECT_EQ(revisionAfterAChange(*server_, "Main", main), main + 1);
  const auto reply = revision("Main");
  EXPECT_EQ(reply.header.revision, main + 1);
  EXPECT_EQ(reply.header.session, server_->session()) << "an edit is no new session";
  EXPECT_EQ(revision("Other").header.revision, other) << "an unchanged entry keeps its revision";
  // The edit is served: the comp is now three seconds long.
  EXPECT_EQ(frame("Main", 5, 2).header.status, 0);

  // A comp added by an edit is served; one removed answers "not found"; back again, it goes on
  // from its old revision rather than starting over.
  ASSERT_TRUE(project_->rewrite(R"({"comps": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 3},
    {"name": "New", "width": 8, "height": 8, "frameRate": 24, "duration": 1}]})"));
  EXPECT_TRUE(waitUntil([&] { return revision("New").header.status == 0; }));
  EXPECT_EQ(revision("Other").header.status, kLinkStatusCompNotFound);
  ASSERT_TRUE(project_->rewrite(R"({"comps": [
    {"name": "Other", "width": 32, "height": 16, "frameRate": 30, "duration": 1}]})"));
  EXPECT_TRUE(waitUntil([&] { return revision("Other").header.status == 0; }));
  EXPECT_GT(revision("Other").header.revision, other);
}

TEST_F(Revisions, EditingAMediaFileRaisesTheRevisionOfItsComp) {
  TempDir media("tarvel-aes");
  const auto image = media.path() / "still.png";
  // Any bytes do: the revision follows the file on disk, not what it decodes to.
  { std::ofstream(image) << "one"; }
  ServerOptions options;
  options.watchInterval = std::chrono::milliseconds(10);
  startServer(R"({"comps": [{"name": "Still", "width": 8, "height": 8, "frameRate": 24,
    "duration": 1, "content": {"type": "image", "path": ")" +
                  image.string() + R"("}}]})",
              options);
  const uint64_t before = *server_->revision("Still");
  { std::ofstream(image) << "two, longer"; }
  EXPECT_EQ(revisionAfterAChange(*server_, "Still", before), before + 1);
}

TEST_F(Revisions, BumpRaisesOneCompOrAll) {
  startServer();
  EXPECT_TRUE(server_->bumpRevision("Main"));
  EXPECT_EQ(revision("Main").header.revision, 2u);
  EXPECT_EQ(revision("Other").header.revision, 1u);
  EXPECT_FALSE(server_->bumpRevision("Nope"));
  server_->bumpRevision();  // what SIGUSR1 does in tarvel-ae-standin
  EXPECT_EQ(revision("Main").header.revision, 3u);
  EXPECT_EQ(revision("Other").header.revision, 2u);
}

TEST_F(Revisions, EveryStartHasANewSession) {
  startServer();
  const uint64_t first = server_->session();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(revision("Main").header.session, first);
  startServer();
  EXPECT_NE(server_->session(), first);
  EXPECT_EQ(revision("Main").header.session, server_->session());
}

}  // namespace
}  // namespace aeside::test

namespace aeside::test {
namespace {

// The stand-in counts the revision probes of each comp address, whatever they are answered, so
// that a caller can tell how often After Effects is asked about each comp.
TEST_F(Revisions, ProbesAreCountedByCompAddress) {
  startServer();
  const std::string project = server_->projectPath();
  const std::string inProject = std::string("Main") + '\0' + project;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(revision("Main").header.status, 0);
  EXPECT_EQ(revision("Main", project).header.status, 0);
  EXPECT_EQ(revision("Nowhere").header.status, kLinkStatusCompNotFound);
  (void)compList();
  (void)frame("Main", 0, 24);

  EXPECT_EQ(server_->probeCount("Main"), 3u);
  EXPECT_EQ(server_->probeCount(inProject), 1u);
  EXPECT_EQ(server_->probeCount("Nowhere"), 1u);
  EXPECT_EQ(server_->probeCount("Other"), 0u);
  const std::map<std::string, uint64_t, std::less<>> expected{
      {"Main", 3}, {inProject, 1}, {"Nowhere", 1}};
  EXPECT_EQ(server_->probeCounts(), expected) << "comp lists and frames are no probes";
}

}  // namespace
}  // namespace aeside::test
