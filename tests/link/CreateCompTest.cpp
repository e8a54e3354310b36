// Creating a comp from a movie through the stand-in: the request, the new comp, repeats under
// the same operation ID, the reply text, and the failures.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using aeside::Faults;

// 32 hex digits, which travel as the first 32 bytes of the request payload.
constexpr char kId[] = "00112233445566778899aabbccddeeff";

// Creates comps from the sample movie's comp and checks the request, the server's comps and the
// reply. create() fills in matching inputs, so a test changes only the name, ID or width it is
// about. The returned status tells success from failure; the reply text is a separate output that
// the caller must free, and it can be null even when the status is 0.
class CreateComp : public StandinTest {
 protected:
  bool withMovie() const override { return true; }

  // Creates `name` from the sample movie with its own size, rate and length, changed by
  // `widthDelta` pixels.
  LinkStatus create(const char* name, const char* id = kId, int widthDelta = 0,
                    char** reply = nullptr) {
    const auto movie = comp("Movie");
    // Held in a local so that the pointer from c_str() stays valid through the call.
    const std::string project = server_->projectPath();
    // The length goes over as a fraction of seconds, frameCount x rate denominator over rate
    // numerator, which stays exact for fractional rates: 48 frames at 24000/1001 give 48048/24000,
    // or 2.002 s.
    return TarvelCreateCompFromFile(
        name, project.c_str(), movie.mediaPath.c_str(), server_->session(), id,
        movie.width + widthDelta, movie.height, static_cast<int32_t>(movie.frameRateNum),
        static_cast<int32_t>(movie.frameRateDen),
        static_cast<int32_t>(movie.frameCount * movie.frameRateDen),
        static_cast<int32_t>(movie.frameRateNum), reply, error_, sizeof error_);
  }
  char error_[256] = {};
};

TEST_F(CreateComp, BuildsAServableCompFromTheMovie) {
  char* replyText = nullptr;
  ASSERT_EQ(create("Sent", kId, 0, &replyText), 0) << error_;
  std::unique_ptr<char, FreeDeleter> reply(replyText);

  const auto request = lastRequest();
  EXPECT_EQ(request.header.op, 6u);
  EXPECT_EQ(request.header.options, 8u);
  EXPECT_EQ(request.header.session, server_->session());
  EXPECT_EQ(request.header.payloadLength, request.payload.size());
  EXPECT_EQ(request.payload.substr(0, 32), kId);
  // The name starts at byte 72 and ends with a zero byte. The explicit count of 5 keeps that zero
  // in the expected string, which would otherwise stop after "Sent".
  EXPECT_EQ(request.payload.substr(72, 5), std::string("Sent\0", 5));

  const auto sent = comp("Sent");
  const auto movie = comp("Movie");
  EXPECT_EQ(sent.width, movie.width);
  EXPECT_EQ(sent.frameCount, movie.frameCount);
  FrameFetchInfo info;
  // Fetching a frame shows that the new comp can be rendered, not merely listed.
  std::unique_ptr<float, FreeDeleter> frame(
      TarvelFetchFrame("Sent", nullptr, 0, 1, 0, 0, &info, error_, sizeof error_));
  ASSERT_TRUE(frame) << error_;
  EXPECT_EQ(info.width, movie.width);
}

TEST_F(CreateComp, AnOperationIdNamesOneCreation) {
  ASSERT_EQ(create("Sent"), 0) << error_;
  EXPECT_EQ(create("Sent"), 0) << "the identical request again is the same creation";
  int named = 0;
  // Each match adds 1, so a repeat that made a second comp would give 2.
  for (const auto& c : server_->comps()) named += c.name == "Sent";
  EXPECT_EQ(named, 1);

  // The same ID with another name is a conflict, not a repeat, and returns its own status.
  EXPECT_EQ(create("Other"), -2014);
  EXPECT_STREQ(error_, "operation ID was already used with different authoring inputs");
}

TEST_F(CreateComp, AMovieOfAnotherSizeIsRefused) {
  // Two pixels wider than the movie; every other input except the ID still matches it.
  EXPECT_EQ(create("Sent", "ffeeddccbbaa99887766554433221100", 2), -2015);
  EXPECT_STREQ(error_, "source must be a matching-format file-backed video with a valid trim");
}

TEST_F(CreateComp, AReplyTextComesWithAnyStatus) {
  server_->setFaults([] {
    Faults f;
    f.status = -2013;
    // The server's text goes to the reply while error_ gets the client's message for -2013, so a
    // caller receives both.
    f.replyPayload = std::string(20, 't');
    return f;
  }());
  char* replyText = nullptr;
  EXPECT_EQ(create("Sent", kId, 0, &replyText), -2013);
  std::unique_ptr<char, FreeDeleter> reply(replyText);
  EXPECT_STREQ(error_, "open the linked AEP in After Effects (Source project)");
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply.get()), std::string(20, 't'));
}

TEST_F(CreateComp, ReplyTextLimits) {
  struct Row {
    const char* what;
    Faults faults;
    bool textArrives;
  };
  // The longest text delivered is one byte short of 1 MiB. The last row sends 3 bytes but
  // announces 3 + 5 = 8, so its text is dropped instead of being returned in part.
  const Row rows[] = {
      {"1,048,575 bytes", faultsWith([](Faults& f) {
         f.status = 0;
         f.replyPayload = std::string(1048575, 'a');
       }),
       true},
      {"1,048,576 bytes", faultsWith([](Faults& f) {
         f.status = 0;
         f.replyPayload = std::string(1048576, 'a');
       }),
       false},
      {"cut short", faultsWith([](Faults& f) {
         f.status = 0;
         f.replyPayload = "abc";
         f.payloadLengthDelta = 5;
       }),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server_->setFaults(row.faults);
    // A non-null marker shows that the client itself writes null when no text arrives. Left in
    // place, it would pass for a text and be handed to the deleter.
    char* replyText = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(create("Sent", kId, 0, &replyText), 0) << "the status alone decides";
    std::unique_ptr<char, FreeDeleter> reply(replyText);
    EXPECT_EQ(reply != nullptr, row.textArrives);
  }
}

TEST_F(CreateComp, TransportFailures) {
  const Faults closes = faultsWith([](Faults& f) { f.closeAfterRequest = true; });
  const Faults magic = faultsWith([](Faults& f) { f.wrongMagic = true; });
  for (const Faults& faults : {closes, magic}) {
    server_->setFaults(faults);
    char* replyText = reinterpret_cast<char*>(0x1);
    // Without a usable reply header there is no server status to return, so the result is -1.
    EXPECT_EQ(create("Sent", kId, 0, &replyText), -1);
    EXPECT_EQ(replyText, nullptr);
    EXPECT_STREQ(error_, "transport failed");
  }
}

}  // namespace
