// Fetching frames from the stand-in: inline and through shared memory, the request it sends,
// and every failure path with its text and what it leaves in FrameFetchInfo.
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using aeside::Faults;
using aeside::ShmPolicy;

using Pixels = std::unique_ptr<float, FreeDeleter>;

constexpr const char* kComp = "Lower Third";

// Fetches frames over both transports and checks the pixels, the request and the failures. fetch()
// first fills error_ and info_ with marker values, so a test can tell what the client wrote from
// what it left alone. Tests choose the transport with setShmPolicy() and the failure with
// setFaults() before they call it.
class FrameFetch : public StandinTest {
 protected:
  // The defaults ask for 12/30 s at 30/1 frames per second, which is frame 12.
  Pixels fetch(const char* project = nullptr, int64_t value = 12, int32_t scale = 30) {
    // Fills the buffer without a terminator, so error_ is readable as a string only after the
    // client has written a message.
    std::memset(error_, 'x', sizeof error_);
    // No field starts at 0, so the zeros expected after a failure must come from the client.
    info_ = {-1, -1, -1, -1};
    return Pixels(
        TarvelFetchFrame(kComp, project, value, scale, 30, 1, &info_, error_, sizeof error_));
  }
  char error_[256];
  FrameFetchInfo info_;
};

TEST_F(FrameFetch, InlineAndSharedMemoryDeliverTheSamePixels) {
  const auto info = comp(kComp);
  // Four floats of 4 bytes make 16 bytes per pixel. Casting the width first makes the whole
  // product size_t.
  const size_t bytes = static_cast<size_t>(info.width) * info.height * 16;

  server_->setShmPolicy(ShmPolicy::Never);
  Pixels inlined = fetch();
  ASSERT_TRUE(inlined) << error_;
  EXPECT_EQ(info_.width, info.width);
  EXPECT_EQ(info_.height, info.height);
  EXPECT_EQ(info_.status, 0);
  EXPECT_GT(info_.elapsedMs, 0.0);
  EXPECT_EQ(error_[0], 'x') << "success leaves the error buffer alone";

  server_->setShmPolicy(ShmPolicy::Always);
  Pixels shared = fetch();
  ASSERT_TRUE(shared) << error_;
  EXPECT_EQ(std::memcmp(inlined.get(), shared.get(), bytes), 0);
  // Every shared-memory name handed out is gone; the leak check looks at /dev/shm as well.
  for (const auto& name : LeakCheck::sharedMemoryNames()) {
    // The listed names lack the leading slash, so it is added before comparing. rfind with
    // position 0 can match only at the start, so 0 means the name carries this server's prefix.
    EXPECT_NE(("/" + name).rfind(server_->shmNamePrefix(), 0), 0u) << name << " was left";
  }

  // A frame that is not blank: the test pattern paints opaque colour.
  const float* p = inlined.get();
  // Index 3 is the fourth float of the first pixel, its alpha.
  EXPECT_GT(p[3], 0.0f);
}

TEST_F(FrameFetch, RequestCarriesTimeRateAndAddress) {
  // 25/50 differs from the 30/1 rate in every number, so a swapped field would show.
  ASSERT_TRUE(fetch(nullptr, 25, 50)) << error_;
  auto request = lastRequest();
  EXPECT_EQ(request.header.op, 3u);
  EXPECT_EQ(request.payload, kComp);
  // The comp name travels without a terminator; the length alone marks its end.
  EXPECT_EQ(request.header.payloadLength, std::strlen(kComp));
  EXPECT_EQ(request.header.timeValue, 25);
  EXPECT_EQ(request.header.timeScale, 50);
  EXPECT_EQ(request.header.options, 5u);
  EXPECT_EQ(request.header.rateNumerator, 30u);
  EXPECT_EQ(request.header.rateDenominator, 1u);
  EXPECT_EQ(request.header.reserved0, 0u);
  EXPECT_EQ(request.header.reserved1, 1u);
  EXPECT_EQ(request.header.session, 0u);
  EXPECT_EQ(request.header.reserved2, 0u);

  const std::string project = server_->projectPath();
  ASSERT_TRUE(fetch(project.c_str())) << error_;
  request = lastRequest();
  // Naming a project changes the operation from 3 to 5, and the payload then carries the project
  // as well as the comp.
  EXPECT_EQ(request.header.op, 5u);
  EXPECT_EQ(request.payload, Tarvel::sourceAddress(kComp, project));
}

TEST_F(FrameFetch, InputsAreCheckedBeforeTheSocket) {
  struct Row {
    const char* comp;
    const char* project;
    int32_t scale;
    const char* text;
  };
  // Rows with two bad inputs fix the order of the checks: an empty comp or a zero scale is
  // reported even when the path is bad too, so the path comes last.
  const Row rows[] = {
      {"", "relative", 30, "no comp or bad time"},
      {nullptr, nullptr, 30, "no comp or bad time"},
      {kComp, "relative", 0, "no comp or bad time"},
      {kComp, nullptr, -1, "no comp or bad time"},
      {kComp, "relative.aep", 30, "bad project path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts with non-zero values to show that refused input still clears the info.
    FrameFetchInfo info{1, 2, 3, 4};
    char error[256];
    EXPECT_EQ(
        TarvelFetchFrame(row.comp, row.project, 0, row.scale, 30, 1, &info, error, sizeof error),
        nullptr);
    EXPECT_STREQ(error, row.text);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.elapsedMs, 0.0);
  }
  // A refused input must not cost a round trip, so the server has seen no request at all.
  EXPECT_EQ(server_->requestCount(), 0u);
}

struct FaultRow {
  const char* what;
  Faults faults;
  const char* text;
  int32_t status;  // in FrameFetchInfo afterwards
};

TEST_F(FrameFetch, FailuresGiveTheirTextAndStatus) {
  // The status is taken over even when the header is then refused, as the -2002 row shows.
  // Failures found by the client alone leave it at 0, so a caller needs the text to tell those
  // apart.
  const FaultRow rows[] = {
      {"silent server", faultsWith([](Faults& f) { f.closeAfterRequest = true; }),
       "After Effects did not answer in time", 0},
      {"wrong magic keeps the status", faultsWith([](Faults& f) {
         f.wrongMagic = true;
         f.status = -2002;
       }),
       "bad reply header", -2002},
      {"wrong version", faultsWith([](Faults& f) { f.wrongVersion = true; }), "bad reply header",
       0},
      {"server status", faultsWith([](Faults& f) { f.status = -2006; }),
       "time outside the composition", -2006},
      {"positive status", faultsWith([](Faults& f) { f.status = 7; }), "After Effects error", 7},
      {"8193 x 8192", faultsWith([](Faults& f) {
         // One column more than the accepted 8192 x 8192: 67,117,056 pixels against 67,108,864.
         f.width = 8193;
         f.height = 8192;
       }),
       "frame too large", 0},
      // 8192 x 8192 is accepted as a size; it fails only because the real payload is smaller.
      {"8192 x 8192", faultsWith([](Faults& f) {
         f.width = 8192;
         f.height = 8192;
       }),
       "payload failed", 0},
      {"inline one byte short", faultsWith([](Faults& f) { f.payloadLengthDelta = -1; }),
       "payload failed", 0},
      {"closed mid-payload", faultsWith([](Faults& f) { f.closeMidPayload = true; }),
       "payload failed", 0},
      {"40-byte shm name", faultsWith([](Faults& f) { f.shmNameLength = 40; }), "payload failed",
       0},
      {"shm name over 64 bytes", faultsWith([](Faults& f) {
         // Announces 65 bytes, one over the 64 a name may take.
         f.shmNameLength = 20;
         f.payloadLength = 65;
       }),
       "payload failed", 0},
      {"shm object too small", faultsWith([](Faults& f) { f.shmTooSmall = true; }),
       "payload failed", 0},
  };
  // The row that is one byte short is about inline pixels, so shared memory is turned off.
  server_->setShmPolicy(ShmPolicy::Never);
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.what);
    server_->setFaults(row.faults);
    EXPECT_FALSE(fetch());
    EXPECT_STREQ(error_, row.text);
    EXPECT_EQ(info_.status, row.status);
    EXPECT_EQ(info_.width, 0);
    EXPECT_EQ(info_.height, 0);
    EXPECT_EQ(info_.elapsedMs, 0.0);
  }
}

TEST_F(FrameFetch, SuccessWithoutPixelsShowsNeitherConnectNorBusyCard) {
  // A reply with status 0 and no payload still yields no frame. Since info_.status is 0 here just
  // as it is for a silent server, only the text can tell the two cases apart.
  server_->setFaults(faultsWith([](Faults& f) { f.payloadLength = 0; }));
  server_->setShmPolicy(ShmPolicy::Never);
  EXPECT_FALSE(fetch());
  EXPECT_EQ(info_.status, 0);
  EXPECT_EQ(std::strstr(error_, "connect failed"), nullptr) << error_;
  EXPECT_EQ(std::strstr(error_, "did not answer"), nullptr) << error_;
  // fetch() filled the buffer with 'x', so a zero first byte would mean that the client wrote an
  // empty message.
  EXPECT_NE(error_[0], '\0');
}

TEST_F(FrameFetch, ForeignSharedMemoryIsRefusedAndRemoved) {
  if (!aeside::LinkServer::canForgeForeignOwner()) GTEST_SKIP() << "needs root";
  server_->setFaults(faultsWith([](Faults& f) { f.shmForeignOwner = true; }));
  EXPECT_FALSE(fetch());
  // The text is the same as for other payload failures, so a caller cannot tell that the owner was
  // the reason.
  EXPECT_STREQ(error_, "payload failed");
  // The leak check at the end finds no name of this server left in /dev/shm.
}

}  // namespace
