// Comps that play a movie: built through create-comp from a ProRes 4444 movie written here,
// and given in the project file. Pixels are read back and checked, alpha included.
#include <tarvel/aeside/AuthoringDecode.h>
#include <tarvel/aeside/ProResWriter.h>
#include "ServerFixture.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

namespace aeside::test {
namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
// At 24 frames a second the movie lasts 6/24 s, a quarter of a second.
constexpr int kFrames = 6;

// Frame k: left half opaque, right half at alpha 0.5, both of a colour that follows k.
struct Colour {
  float r, g, b;
};
// Red rises and blue falls by 0.15 a frame, from 0.1 and 0.9 at frame 0 to 0.85 and 0.15 at frame
// 5, so all six frames stay within 0 to 1. Even at alpha 0.5 neighbours differ by 0.075, well
// beyond the 0.02 that expectMovieFrame tolerates. More frames would need a smaller step.
Colour colourOf(int frame) { return {0.1f + 0.15f * frame, 0.5f, 0.9f - 0.15f * frame}; }

// The movie writer calls this for each frame. The colour is stored multiplied by its alpha, and
// expectMovieFrame expects it back in that form.
void fillFrame(int index, float* pixels) {
  const Colour c = colourOf(index);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float* p = pixels + (static_cast<size_t>(y) * kWidth + x) * 4;
      const float a = x < kWidth / 2 ? 1.0f : 0.5f;
      p[0] = c.r * a;
      p[1] = c.g * a;
      p[2] = c.b * a;
      p[3] = a;
    }
  }
}

class MovieComps : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    media_ = std::make_unique<TempDir>("tarvel-aes");
    movie_ = (media_->path() / "sent.mov").string();
    ProResMovieSpec spec{movie_, kWidth, kHeight, 24, 1, kFrames};
    std::string error;
    // The movie is complete before the server starts. A failure here ends SetUp, so no server is
    // started without its movie.
    ASSERT_TRUE(writeProResMovie(spec, fillFrame, &error)) << error;
    startServer();
  }
  void TearDown() override {
    // The base class is torn down first, so the movie's folder outlasts everything the fixture
    // does with it.
    ServerTest::TearDown();
    media_.reset();
  }

  // A request that matches the movie and the open project in every field; tests change one thing
  // in it to get a refusal. The operation ID is the same in every call, whatever the name.
  Tarvel::AuthoringSpec spec(const std::string& name = "Sent") const {
    Tarvel::AuthoringSpec s;
    // Exactly 32 characters are copied, without the literal's terminating null.
    std::memcpy(s.wire.operationId, "0123456789abcdef0123456789abcdef", 32);
    s.wire.width = kWidth;
    s.wire.height = kHeight;
    s.wire.frameRateNum = 24;
    s.wire.frameRateDen = 1;
    s.wire.durationValue = kFrames;
    s.wire.durationScale = 24;
    s.compName = name;
    s.projectPath = project_->file().string();
    s.sourcePath = movie_;
    return s;
  }

  // Sends the request with the server's current session unless the caller gives another, as the
  // stale session test does.
  framing::RawReply create(const Tarvel::AuthoringSpec& s, std::optional<uint64_t> session = {}) {
    const std::string payload = Tarvel::encodeAuthoring(s);
    LinkRequestHeader header = framing::requestHeader(LinkOp::CreateCompFromFile, payload.size());
    header.session = session.value_or(server_->session());
    return exchange(header, payload);
  }

  // Checks frame `index` of `comp` against the colours the movie was written with.
  void expectMovieFrame(const std::string& comp, int index) {
    SCOPED_TRACE(comp + " frame " + std::to_string(index));
    const auto reply = frame(comp, index, 24);
    ASSERT_EQ(reply.header.status, 0);
    ASSERT_EQ(reply.header.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(reply.header.height, static_cast<uint32_t>(kHeight));
    // Goes through pixelsOf, not the payload, because this fixture leaves the way frames are sent
    // at its default.
    const auto bytes = pixelsOf(reply);
    ASSERT_TRUE(bytes);
    std::vector<float> pixels(bytes->size() / 4);
    std::memcpy(pixels.data(), bytes->data(), bytes->size());
    const Colour c = colourOf(index);
    // One sample in the middle of each half, at x 12 and x 36 in row 16, far from the edge between
    // the two alphas, where compression could mix them.
    for (const auto& [x, alpha] : {std::pair{kWidth / 4, 1.0f}, std::pair{3 * kWidth / 4, 0.5f}}) {
      const float* p = &pixels[(static_cast<size_t>(kHeight / 2) * kWidth + x) * 4];
      // ProRes is lossy, so the values are compared with a tolerance and not exactly.
      EXPECT_NEAR(p[3], alpha, 0.01) << "x " << x;
      EXPECT_NEAR(p[0], c.r * alpha, 0.02) << "x " << x;
      EXPECT_NEAR(p[1], c.g * alpha, 0.02) << "x " << x;
      EXPECT_NEAR(p[2], c.b * alpha, 0.02) << "x " << x;
    }
  }

  std::unique_ptr<TempDir> media_;
  std::string movie_;
};

TEST_F(MovieComps, CreateCompBuildsAServedCompFromTheMovie) {
  const auto reply = create(spec());
  ASSERT_EQ(reply.header.status, 0) << reply.payload;
  EXPECT_NE(reply.payload.find("created comp \"Sent\""), std::string::npos) << reply.payload;

  const auto document = nlohmann::json::parse(compList().payload);
  // The project's own two comps, with the created one added at the end.
  ASSERT_EQ(document["comps"].size(), 3u);
  const auto& sent = document["comps"][2];
  EXPECT_EQ(sent["name"], "Sent");
  EXPECT_EQ(sent["width"], kWidth);
  EXPECT_EQ(sent["frames"], kFrames);

  // Out of order, repeated and backwards: each time shows its own picture.
  for (int index : {0, 1, 5, 2, 2, 0, 4, 3}) expectMovieFrame("Sent", index);
  // Frame indices run from 0 to 5, so 6/24 s is the first time past the end.
  EXPECT_EQ(frame("Sent", kFrames, 24).header.status, kLinkStatusTimeOutsideComp);
}

TEST_F(MovieComps, AnOperationIdNamesOneCreation) {
  ASSERT_EQ(create(spec()).header.status, 0);
  const size_t comps = server_->comps().size();
  // Kept to show that repeating the request leaves the comp as it was and does not even give it a
  // new revision.
  const uint64_t revision = *server_->revision("Sent");
  // The identical request again: success, and no second comp.
  const auto again = create(spec());
  EXPECT_EQ(again.header.status, 0);
  EXPECT_EQ(server_->comps().size(), comps);
  EXPECT_EQ(*server_->revision("Sent"), revision);
  EXPECT_EQ(frame("Sent", 0, 1).header.status, 0) << "still one comp of that name";
  // The same ID with other inputs.
  EXPECT_EQ(create(spec("Sent Again")).header.status, kLinkStatusOperationIdReused);
  Tarvel::AuthoringSpec longer = spec();
  // Five of the movie's six frames would be a valid comp, so only the reused ID can be the reason
  // for the refusal.
  longer.wire.durationValue = kFrames - 1;
  EXPECT_EQ(create(longer).header.status, kLinkStatusOperationIdReused);
  EXPECT_EQ(server_->comps().size(), comps);
}

TEST_F(MovieComps, AFailedCreationDoesNotUseUpItsId) {
  Tarvel::AuthoringSpec wrong = spec();
  // 96 pixels wide, while the movie has 48.
  wrong.wire.width = kWidth * 2;
  EXPECT_EQ(create(wrong).header.status, kLinkStatusBadSource);
  // The same ID as in the failed request, now with matching inputs, is accepted.
  EXPECT_EQ(create(spec()).header.status, 0);
}

TEST_F(MovieComps, TheSourceMustMatchTheRequest) {
  const auto folder = media_->path() / "folder.mov";
  // A directory with a movie's file name, so the extension alone cannot get it accepted.
  std::filesystem::create_directory(folder);
  const auto text = media_->path() / "notes.mov";
  { std::ofstream(text) << "not a movie"; }
  struct Row {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*change)(Tarvel::AuthoringSpec&);
    std::string source;
  };
  const Row rows[] = {
      {"other width", [](Tarvel::AuthoringSpec& s) { s.wire.width = kWidth + 2; }, ""},
      {"other height", [](Tarvel::AuthoringSpec& s) { s.wire.height = kHeight - 2; }, ""},
      {"other rate", [](Tarvel::AuthoringSpec& s) { s.wire.frameRateNum = 25; }, ""},
      {"NTSC rate",
       [](Tarvel::AuthoringSpec& s) {
         // 24000/1001 is about 23.976, close to the movie's 24 but not equal: the rates have to
         // agree exactly.
         s.wire.frameRateNum = 24000;
         s.wire.frameRateDen = 1001;
       },
       ""},
      {"longer than the movie",
       [](Tarvel::AuthoringSpec& s) { s.wire.durationValue = kFrames + 1; }, ""},
      {"missing file", [](Tarvel::AuthoringSpec&) {}, "/nonexistent/sent.mov"},
      {"a folder", [](Tarvel::AuthoringSpec&) {}, folder.string()},
      {"not a movie", [](Tarvel::AuthoringSpec&) {}, text.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row has its own comp name but the same operation ID, which works because a failed
    // creation leaves the ID free.
    Tarvel::AuthoringSpec s = spec(std::string("Sent ") + row.what);
    row.change(s);
    // An empty source in the row keeps the fixture's movie.
    if (!row.source.empty()) s.sourcePath = row.source;
    const auto reply = create(s);
    EXPECT_EQ(reply.header.status, kLinkStatusBadSource);
    EXPECT_FALSE(reply.payload.empty()) << "the reply text says why";
  }
  EXPECT_EQ(server_->comps().size(), 2u) << "no comp was added";
  // A shorter comp than the movie is a valid trim.
  Tarvel::AuthoringSpec shorter = spec("Shorter");
  // Three frames of six. Frame 3 exists in the movie, yet lies outside this comp, so the comp's
  // own duration sets the limit.
  shorter.wire.durationValue = 3;
  EXPECT_EQ(create(shorter).header.status, 0);
  EXPECT_EQ(frame("Shorter", 3, 24).header.status, kLinkStatusTimeOutsideComp);
}

TEST_F(MovieComps, RequestsThatCannotBeServed) {
  Tarvel::AuthoringSpec otherProject = spec();
  otherProject.projectPath = "/elsewhere/project.aep";
  EXPECT_EQ(create(otherProject).header.status, kLinkStatusOpenSourceProject);
  // Everything but the session is valid here.
  EXPECT_EQ(create(spec(), server_->session() + 1).header.status, kLinkStatusBadRequest)
      << "stale session";
  Tarvel::AuthoringSpec upperCase = spec();
  // Still a hexadecimal digit, but IDs are accepted in lower case only.
  upperCase.wire.operationId[0] = 'A';
  EXPECT_EQ(create(upperCase).header.status, kLinkStatusBadRequest);
  // A record cut short.
  const std::string payload = Tarvel::encodeAuthoring(spec()).substr(0, 80);
  // The header announces just the 80 bytes that are sent, so the transfer is complete and it is
  // the record inside that ends too early.
  LinkRequestHeader header = framing::requestHeader(LinkOp::CreateCompFromFile, payload.size());
  header.session = server_->session();
  EXPECT_EQ(exchange(header, payload).header.status, kLinkStatusBadRequest);
  EXPECT_EQ(server_->comps().size(), 2u);
}

TEST_F(MovieComps, ACompOfTheProjectFilePlaysItsMovie) {
  // SetUp has already started a server on the default project, which is dropped before startServer
  // gets this one.
  project_.reset();
  startServer(R"({"comps": [{"name": "Clip", "width": 48, "height": 32, "frameRate": 24,
    "frames": 6, "content": {"type": "movie", "path": ")" +
              movie_ + R"("}}]})");
  // Forwards and backwards again: a movie named in the project file is read like one added by a
  // request.
  for (int index : {3, 0, 5}) expectMovieFrame("Clip", index);
}

std::optional<Tarvel::AuthoringSpec> decode(const std::string& payload) {
  // The span views the payload's bytes without copying them; the payload outlives the call.
  return decodeAuthoring(std::as_bytes(std::span(payload)));
}

TEST(AuthoringDecode, ReadsBothFormsAndRefusesBrokenOnes) {
  Tarvel::AuthoringSpec s;
  std::memcpy(s.wire.operationId, "00000000000000000000000000000abc", 32);
  s.wire.width = 1920;
  s.wire.height = 1080;
  s.wire.frameRateNum = 24;
  s.wire.durationValue = 10;
  s.compName = "Main";
  s.projectPath = "/p.aep";
  s.sourcePath = "/m.mov";
  const auto plain = decode(Tarvel::encodeAuthoring(s));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hasLevels);
  EXPECT_EQ(plain->compName, "Main");
  EXPECT_EQ(plain->projectPath, "/p.aep");
  EXPECT_EQ(plain->sourcePath, "/m.mov");
  // Compares the whole fixed part at once, including the fields left at their defaults above.
  EXPECT_EQ(std::memcmp(&plain->wire, &s.wire, sizeof s.wire), 0);

  s.hasLevels = true;
  s.levels = {0.1, 0.9, 0.0, 1.0};
  const auto levels = decode(Tarvel::encodeAuthoring(s));
  ASSERT_TRUE(levels);
  EXPECT_TRUE(levels->hasLevels);
  const Tarvel::AuthoringLevels read = levels->levels;  // packed: copied before comparing
  const double inLow = read.inLow;
  const double outHigh = read.outHigh;
  EXPECT_EQ(inLow, 0.1);
  EXPECT_EQ(outHigh, 1.0);
  // The strings are found in the form with levels too, so the added values do not shift them.
  EXPECT_EQ(levels->sourcePath, "/m.mov");

  s.hasLevels = false;
  const std::string good = Tarvel::encodeAuthoring(s);
  EXPECT_FALSE(decode(good.substr(0, 71)));
  // The zero byte is built by count, because appending a literal that begins with one would add
  // nothing.
  EXPECT_FALSE(decode(good + std::string(1, '\0') + "x")) << "a fourth string";
  // Only the leading slash is gone from a record that was otherwise accepted above.
  s.projectPath = "p.aep";
  EXPECT_FALSE(decode(Tarvel::encodeAuthoring(s))) << "relative project path";
}

}  // namespace
}  // namespace aeside::test
