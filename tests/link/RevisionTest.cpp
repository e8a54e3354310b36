// The revision probe against the stand-in: the numbers, the request, and each failure with its
// result, text and untouched outputs.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using aeside::Faults;

// Probes a comp's session and revision numbers and checks the request, the outputs and the
// failures. Each call returns 0 and fills the outputs whose pointers are not null, or returns a
// negative result with a text and leaves the outputs as they were. Tests compare the numbers with
// the server's own or with values set through faults.
class RevisionProbe : public StandinTest {};

TEST_F(RevisionProbe, ReportsSessionAndRevisionAndFollowsEdits) {
  uint64_t session = 0, revision = 0;
  char error[256] = "untouched";
  ASSERT_EQ(TarvelFetchRevision("Main", nullptr, &session, &revision, error, sizeof error), 0);
  EXPECT_STREQ(error, "untouched");
  EXPECT_EQ(session, server_->session());
  EXPECT_EQ(revision, *server_->revision("Main"));

  ASSERT_TRUE(server_->bumpRevision("Main"));
  // Starts at the old revision, so the check below also fails if the call never writes its output.
  uint64_t after = revision;
  ASSERT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, &after, error, sizeof error), 0);
  // Only a change is required; nothing here relies on revisions growing.
  EXPECT_NE(after, revision);
  EXPECT_EQ(after, *server_->revision("Main"));
}

TEST_F(RevisionProbe, RequestCodeAndAddress) {
  char error[256];
  // An empty project counts as none: the request is operation 2 with the bare comp name, and no
  // path error is raised.
  ASSERT_EQ(TarvelFetchRevision("Main", "", nullptr, nullptr, error, sizeof error), 0) << error;
  auto request = lastRequest();
  EXPECT_EQ(request.header.op, 2u);
  EXPECT_EQ(request.payload, "Main");
  EXPECT_EQ(request.header.timeScale, 1);
  EXPECT_EQ(request.header.options, 0u);

  const std::string project = server_->projectPath();
  ASSERT_EQ(TarvelFetchRevision("Main", project.c_str(), nullptr, nullptr, error, sizeof error), 0)
      << error;
  request = lastRequest();
  EXPECT_EQ(request.header.op, 4u);
  // Comp name, one zero byte, then the project path. The length counts the zero, so "Main" with a
  // 20-byte path makes 25 bytes.
  EXPECT_EQ(request.payload, std::string("Main") + '\0' + project);
  EXPECT_EQ(request.header.payloadLength, request.payload.size());
}

TEST_F(RevisionProbe, OnlyThePresentOutputIsWritten) {
  server_->setFaults([] {
    Faults f;
    // Two different numbers, so an output filled from the wrong field would be noticed.
    f.session = 77;
    f.revision = 88;
    return f;
  }());
  uint64_t revision = 0;
  char error[256];
  ASSERT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, &revision, error, sizeof error), 0);
  EXPECT_EQ(revision, 88u);
  uint64_t session = 0;
  ASSERT_EQ(TarvelFetchRevision("Main", nullptr, &session, nullptr, error, sizeof error), 0);
  EXPECT_EQ(session, 77u);
}

TEST_F(RevisionProbe, Failures) {
  struct Row {
    const char* what;
    Faults faults;
    LinkStatus result;
    const char* text;
  };
  // The result tells the kinds of failure apart: the server's own status is passed through, -3
  // means no answer came in time or at all, and -1 means the answer was malformed. A 3 s delay is
  // longer than the probe waits.
  const Row rows[] = {
      {"server status", faultsWith([](Faults& f) { f.status = -2002; }), -2002,
       "composition not found"},
      {"closes without answering", faultsWith([](Faults& f) { f.closeAfterRequest = true; }), -3,
       "After Effects is busy"},
      {"wrong magic", faultsWith([](Faults& f) { f.wrongMagic = true; }), -1, "transport failed"},
      {"wrong version", faultsWith([](Faults& f) { f.wrongVersion = true; }), -1,
       "transport failed"},
      {"answers after 3 s",
       faultsWith([](Faults& f) { f.replyDelay = std::chrono::milliseconds(3000); }), -3,
       "After Effects is busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server_->setFaults(row.faults);
    // Markers that must survive each failure, so a caller can keep its last known numbers in the
    // same variables.
    uint64_t session = 5, revision = 6;
    char error[256];
    EXPECT_EQ(TarvelFetchRevision("Main", nullptr, &session, &revision, error, sizeof error),
              row.result);
    EXPECT_STREQ(error, row.text);
    EXPECT_EQ(session, 5u);
    EXPECT_EQ(revision, 6u);
  }
  // The last row's 3 s delay would otherwise still apply and turn the expected -2002 into -3.
  server_->clearFaults();
  char error[256];
  EXPECT_EQ(TarvelFetchRevision("Nope", nullptr, nullptr, nullptr, error, sizeof error), -2002)
      << "the stand-in itself answers an unknown comp";
  EXPECT_STREQ(error, "composition not found");
}

TEST_F(RevisionProbe, APayloadInTheReplyIsNeverRead) {
  server_->setFaults([] {
    Faults f;
    // The probe needs no payload, so 1000 unexpected bytes must not turn a good reply into a
    // failure.
    f.replyPayload = std::string(1000, 'p');
    return f;
  }());
  uint64_t revision = 0;
  char error[256];
  EXPECT_EQ(TarvelFetchRevision("Main", nullptr, nullptr, &revision, error, sizeof error), 0)
      << error;
}

TEST_F(RevisionProbe, InputsAreCheckedInOrder) {
  char error[256];
  // Both inputs are bad here, and the text names the comp, so the comp is checked before the path.
  EXPECT_EQ(TarvelFetchRevision("", "relative", nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "no comp");
  EXPECT_EQ(TarvelFetchRevision(nullptr, nullptr, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "no comp");
  EXPECT_EQ(TarvelFetchRevision("Main", "relative", nullptr, nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "bad project path");
  // All three calls failed before anything was sent.
  EXPECT_EQ(server_->requestCount(), 0u);
}

}  // namespace
