// Serving comps: the comp list, the statuses of revision and frame requests, which frame a
// comp time shows, the test pattern's pixels, and the frame cache.
#include <tarvel/aeside/TestPattern.h>
#include "ServerFixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace aeside::test {
namespace {

using CompServing = ServerTest;

// Copied with memcpy because a string's bytes carry no promise of float alignment. The division
// rounds down, so trailing bytes short of a whole float are dropped.
std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> pixels(bytes.size() / sizeof(float));
  std::memcpy(pixels.data(), bytes.data(), pixels.size() * sizeof(float));
  return pixels;
}

TEST_F(CompServing, CompListNamesCompsProjectAndSession) {
  startServer();
  const auto reply = compList();
  ASSERT_EQ(reply.header.status, 0);
  ASSERT_TRUE(reply.payloadComplete);
  const auto document = nlohmann::json::parse(reply.payload);
  EXPECT_EQ(document["project"], project_->file().string());
  EXPECT_EQ(document["session"].get<uint64_t>(), server_->session());
  ASSERT_EQ(document["comps"].size(), 2u);
  const auto& main = document["comps"][0];
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["width"], 64);
  EXPECT_EQ(main["height"], 36);
  EXPECT_EQ(main["frameRateNum"], 24);
  // 48 frames at 24 a second: the comp lasts two seconds, and 47 is its last frame index.
  EXPECT_EQ(main["frames"], 48);
  EXPECT_EQ(document["comps"][1]["name"], "Other");
}

TEST_F(CompServing, StatusesOfRevisionAndFrameRequests) {
  // "Twice" is there two times so that its name is ambiguous, and "Huge" is one column wider than
  // 8192 by 8192. Only "Main" can be served from this project.
  startServer(R"({"comps": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 2},
    {"name": "Twice", "width": 8, "height": 8, "frameRate": 24, "duration": 1},
    {"name": "Twice", "width": 8, "height": 8, "frameRate": 24, "duration": 1},
    {"name": "Huge", "width": 8193, "height": 8192, "frameRate": 24, "duration": 1}]})");
  const std::string project = project_->file().string();
  struct Row {
    const char* what;
    LinkOp op;
    std::string payload;
    int64_t timeValue;
    int32_t timeScale;
    LinkStatus status;
  };
  // The address of a comp together with its project. The InProject ops accept it, while the same
  // bytes under plain Revision have to be refused.
  const std::string mainInProject = Tarvel::sourceAddress("Main", project);
  // Times are value / scale in seconds. At 24 frames a second 47/24 is the last of Main's 48
  // frames, 2/1 would be frame 48, the first one past the end, and -1/24 lies one frame before the
  // start.
  const Row rows[] = {
      {"frame", LinkOp::Frame, "Main", 0, 1, 0},
      {"frame in project", LinkOp::FrameInProject, mainInProject, 47, 24, 0},
      {"revision in project", LinkOp::RevisionInProject, mainInProject, 0, 1, 0},
      {"unknown comp", LinkOp::Frame, "Nope", 0, 1, kLinkStatusCompNotFound},
      {"unknown comp, revision", LinkOp::Revision, "Nope", 0, 1, kLinkStatusCompNotFound},
      {"two comps of one name", LinkOp::Frame, "Twice", 0, 1, kLinkStatusAmbiguousComp},
      {"two comps of one name, revision", LinkOp::Revision, "Twice", 0, 1,
       kLinkStatusAmbiguousComp},
      {"at the comp's end", LinkOp::Frame, "Main", 2, 1, kLinkStatusTimeOutsideComp},
      {"before the comp", LinkOp::Frame, "Main", -1, 24, kLinkStatusTimeOutsideComp},
      {"too many pixels", LinkOp::Frame, "Huge", 0, 1, kLinkStatusFrameTooLarge},
      {"other project", LinkOp::FrameInProject, Tarvel::sourceAddress("Main", "/other.aep"), 0, 1,
       kLinkStatusOpenSourceProject},
      {"other project, revision", LinkOp::RevisionInProject,
       Tarvel::sourceAddress("Main", "/other.aep"), 0, 1, kLinkStatusOpenSourceProject},
      {"time scale 0", LinkOp::Frame, "Main", 0, 0, kLinkStatusBadRequest},
      {"empty comp name", LinkOp::Revision, "", 0, 1, kLinkStatusBadRequest},
      {"zero byte without project op", LinkOp::Revision, mainInProject, 0, 1,
       kLinkStatusBadRequest},
      {"project op without project", LinkOp::FrameInProject, "Main", 0, 1, kLinkStatusBadRequest},
      {"unknown op", static_cast<LinkOp>(9), "Main", 0, 1, kLinkStatusBadRequest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The announced length is taken from the payload, so a refusal comes from the op, the address
    // or the time of the row and not from a length that disagrees.
    LinkRequestHeader header = framing::requestHeader(row.op, row.payload.size());
    header.timeValue = row.timeValue;
    header.timeScale = row.timeScale;
    const auto reply = exchange(header, row.payload, 0);
    EXPECT_EQ(reply.header.status, row.status);
    // The rows that succeed all ask for Main, so its revision is the right one to compare with for
    // each of them.
    if (row.status == 0) {
      EXPECT_EQ(reply.header.session, server_->session());
      EXPECT_EQ(reply.header.revision, *server_->revision("Main"));
    }
  }
}

TEST_F(CompServing, RequestsWithABadHeaderGetBadRequest) {
  startServer();
  LinkRequestHeader header = framing::requestHeader(LinkOp::Revision, 4);
  header.version = 1;
  EXPECT_EQ(exchange(header, "Main").header.status, kLinkStatusBadRequest);
  // A fresh header, so that the wrong version set above cannot be the reason for the next refusal.
  header = framing::requestHeader(LinkOp::Revision, 4);
  std::memcpy(header.magic, "LVRT", 4);
  EXPECT_EQ(exchange(header, "Main").header.status, kLinkStatusBadRequest);
  // A payload far longer than any comp address is refused unread.
  header = framing::requestHeader(LinkOp::Revision, 64u << 20);
  // The header announces 64 MiB and not a byte follows, so the answer can only rest on the
  // announced length.
  EXPECT_EQ(exchange(header, "").header.status, kLinkStatusBadRequest);
}

TEST_F(CompServing, NoProjectOpenAnswersNoProject) {
  ServerOptions options;
  options.projectPath = "";
  std::string error;
  options.socketPath = socketPath_;
  server_ = LinkServer::start(options, &error);
  ASSERT_TRUE(server_) << error;
  EXPECT_EQ(revision("Main").header.status, kLinkStatusNoProject);
  EXPECT_EQ(frame("Main", 0, 1).header.status, kLinkStatusNoProject);
  // Unlike revision and frame requests, the comp list succeeds without a project: status 0 and no
  // comps.
  const auto list = compList();
  ASSERT_EQ(list.header.status, 0);
  const auto document = nlohmann::json::parse(list.payload);
  EXPECT_EQ(document["project"], "");
  EXPECT_TRUE(document["comps"].empty());
}

TEST_F(CompServing, CompTimeMapsToAFrameByTheCompsOwnRate) {
  startServer();
  // Without shared memory the pixels arrive in the reply's payload, which is where floatsOf reads
  // them below.
  server_->setShmPolicy(ShmPolicy::Never);
  const CompInfo main = server_->comps()[0];
  // Which frame each time shows is read back from the square's position in the pixels.
  struct Row {
    int64_t value;
    int32_t scale;
    int64_t frame;
  };
  // The frame is value * rate / scale rounded down, except just below a whole frame: 95/48 s is
  // 47.5 frames and shows 47, and 41000/1000000 s is 0.984 and shows 0, but 41666/1000000 s is
  // 0.999984 and has to show 1.
  const Row rows[] = {
      {0, 1, 0},           {1, 24, 1},   {1001, 24000, 1},  // 1.001 frames
      {23, 24, 23},        {47, 24, 47}, {1, 2, 12},
      {41666, 1000000, 1},  // rounded down on its way here
      {41000, 1000000, 0}, {95, 48, 47},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.value) + "/" + std::to_string(row.scale));
    const auto reply = frame("Main", row.value, row.scale);
    ASSERT_EQ(reply.header.status, 0);
    ASSERT_EQ(reply.header.width, 64u);
    ASSERT_EQ(reply.header.height, 36u);
    std::vector<float> expected(64 * 36 * 4);
    // The expected picture is drawn by the pattern's own function for the expected frame and
    // revision, and then compared float for float without a tolerance.
    renderTestPattern(main, row.frame, main.revision, expected.data());
    EXPECT_EQ(floatsOf(reply.payload), expected);
  }
}

TEST_F(CompServing, FramesDifferByTimeAndByRevision) {
  startServer(R"({"comps": [
    {"name": "Main", "width": 320, "height": 180, "frameRate": 24, "duration": 2}]})");
  // A reply without readable pixels becomes an empty string, which is why the first picture is
  // checked for being non-empty before it is compared with others.
  auto pixelsAt = [&](int64_t frameIndex) {
    const auto reply = frame("Main", frameIndex, 24);
    EXPECT_EQ(reply.header.status, 0);
    return pixelsOf(reply).value_or("");
  };
  const std::string first = pixelsAt(0);
  const std::string second = pixelsAt(1);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second) << "the time shows";
  // Frame 0 is requested again after this, so the time is the same and only the revision can
  // change the picture.
  ASSERT_TRUE(server_->bumpRevision("Main"));
  const std::string bumped = pixelsAt(0);
  EXPECT_NE(first, bumped) << "the revision shows";

  // The square travels with the time: it sits where testPatternSquare says, white and opaque.
  const CompInfo comp = server_->comps()[0];
  for (int64_t index : {0, 24, 47}) {
    SCOPED_TRACE(index);
    const std::vector<float> pixels = floatsOf(pixelsAt(index));
    const SquarePlacement square = testPatternSquare(comp, index);
    // Index of the first float of the pixel at the square's centre: row times width plus column,
    // times four channels. The row is widened to size_t before it is multiplied.
    const size_t inside = (static_cast<size_t>(square.y + square.side / 2) * comp.width + square.x +
                           square.side / 2) *
                          4;
    EXPECT_EQ(pixels[inside], 1.0f);
    EXPECT_EQ(pixels[inside + 3], 1.0f);
    // The edge column farther from the square, in the same row: with a width of 320, column 0 when
    // the square starts right of 160, otherwise column 319.
    const int outsideX = square.x > comp.width / 2 ? 0 : comp.width - 1;
    const size_t outside =
        (static_cast<size_t>(square.y + square.side / 2) * comp.width + outsideX) * 4;
    EXPECT_LT(pixels[outside], 0.5f);
  }
  // Strictly increasing x at frames 0, 24 and 47: the square moves from left to right.
  EXPECT_LT(testPatternSquare(comp, 0).x, testPatternSquare(comp, 24).x);
  EXPECT_LT(testPatternSquare(comp, 24).x, testPatternSquare(comp, 47).x);
}

TEST_F(CompServing, TheAlphaRampIsPremultiplied) {
  startServer();
  // Keeps the pixels in the payload, which is read directly below.
  server_->setShmPolicy(ShmPolicy::Never);
  const auto reply = frame("Main", 0, 1);
  ASSERT_EQ(reply.header.status, 0);
  const std::vector<float> pixels = floatsOf(reply.payload);
  const size_t row = 35;  // bottom row: white over alpha 0 to 1
  // Both ends of the ramp and a point between them: alpha 0, 21/63 = 1/3 and 1.
  for (size_t x : {size_t{0}, size_t{21}, size_t{63}}) {
    SCOPED_TRACE(x);
    const float* p = &pixels[(row * 64 + x) * 4];
    EXPECT_FLOAT_EQ(p[3], static_cast<float>(x) / 63.0f);
    // White multiplied by its alpha equals the alpha. Straight colour would give 1 in all three
    // columns.
    EXPECT_FLOAT_EQ(p[0], p[3]);
  }
}

TEST_F(CompServing, ACachedFrameIsNeverRenderedAgain) {
  startServer();
  // Switching between payload and shared memory must not cost a render: the cached frame serves
  // both ways of sending it.
  for (ShmPolicy policy : {ShmPolicy::Never, ShmPolicy::Always, ShmPolicy::Never}) {
    server_->setShmPolicy(policy);
    ASSERT_EQ(frame("Main", 5, 24).header.status, 0);
  }
  EXPECT_EQ(server_->renderCount(), 1u);
  // Another frame of the same comp is a separate cache entry, so the count goes up by one.
  ASSERT_EQ(frame("Main", 6, 24).header.status, 0);
  EXPECT_EQ(server_->renderCount(), 2u);
  // A new revision is new content.
  server_->bumpRevision();
  // The same time as in the loop above, so the third render is due to the new revision alone.
  ASSERT_EQ(frame("Main", 5, 24).header.status, 0);
  EXPECT_EQ(server_->renderCount(), 3u);
}

TEST_F(CompServing, ConcurrentRequestsForOneFrameRenderItOnce) {
  startServer(R"({"comps": [
    {"name": "Main", "width": 1920, "height": 1080, "frameRate": 24, "duration": 1}]})");
  std::vector<std::thread> clients;
  // Atomic because the client threads increment it concurrently.
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // The threads only count their successes and leave the checks to the main thread. They capture
    // locals by reference, so they must be joined before the test returns.
    clients.emplace_back([&] {
      std::string error;
      const std::string address = "Main";
      // The 4 is the length of "Main" and has to match the address sent with the header.
      auto reply = framing::rawExchange(socketPath_, framing::requestHeader(LinkOp::Frame, 4),
                                        address, 0, kReceiveTimeoutSeconds, &error);
      if (reply && reply->header.status == 0) ++good;
    });
  }
  // Both counts are final only after every client has finished.
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 4);
  // Requests that overlap must share one render. Those that come later find the frame in the
  // cache, so the count is 1 however the threads are scheduled.
  EXPECT_EQ(server_->renderCount(), 1u);
}

}  // namespace
}  // namespace aeside::test
