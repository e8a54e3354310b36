#include "RenderFixture.h"

#include <tarvel/fxplug/FxPlug.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/TestImages.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace TarvelHost;

namespace {

// SetUp has to write grid.png and dot.png under these names. Main has no content entry.
constexpr char kProject[] = R"({"comps": [
  {"name": "Grid", "width": 37, "height": 23, "frameRate": 25, "frames": 250,
   "content": {"type": "image", "path": "grid.png"}},
  {"name": "Dot", "width": 1, "height": 1, "frameRate": 25, "frames": 250,
   "content": {"type": "image", "path": "dot.png"}},
  {"name": "Main", "width": 320, "height": 180, "frameRate": 25, "frames": 250}]})";

}  // namespace

// The base class goes first here and last in TearDown, so its checks bracket all that the fixture
// makes. A failed ASSERT skips the test body, but TearDown still runs.
void RenderTest::SetUp() {
  LeakCheck::Test::SetUp();
  Log::setSyslogEnabled(false);
  std::string error;
  project = aeside::TempProject::create(kProject, &error);
  ASSERT_TRUE(project) << error;
  ASSERT_TRUE(Tarvel::Testing::writeGridPng(project->dir() / "grid.png", &error)) << error;
  ASSERT_TRUE(Tarvel::Testing::writeDotPng(project->dir() / "dot.png", &error)) << error;
  socketDir = std::make_unique<Tarvel::Testing::TempDir>("tarvel-render");
  server = startPrivateStandin(*project, *socketDir, socketEnv, &error);
  ASSERT_TRUE(server) << error;
  projectPath = server->projectPath();
  host = std::make_unique<HostModel>(
      [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return TarvelFCPPlugIn::initWithAPIManager(api);
      });
}

// The host goes first, while the server and the socket setting its effects use still exist; the
// server goes before the directories it was started on. Resetting members that SetUp never reached
// does nothing.
void RenderTest::TearDown() {
  host.reset();
  socketEnv.reset();
  server.reset();
  project.reset();
  socketDir.reset();
  LeakCheck::Test::TearDown();
}

ClipID RenderTest::addClip(int32_t width, int32_t height, ClipTiming timing) {
  ClipSettings settings;
  settings.pictureWidth = width;
  settings.pictureHeight = height;
  settings.timing = timing;
  return host->addClip(settings);
}

// An empty string for `inProject` is stored as given; only nullopt means the server's project. A
// failed ASSERT returns from here, not from the calling test.
void RenderTest::link(ClipID clip, const std::string& comp, std::optional<std::string> inProject) {
  ASSERT_TRUE(host->userSetValue(clip, 3, comp));
  ASSERT_TRUE(host->userSetValue(clip, 4, inProject.value_or(projectPath)));
}

std::shared_ptr<TarvelFCPPlugIn> RenderTest::instance(ClipID clip) const {
  return std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));
}

TestPicture RenderTest::fetch(const std::string& comp, int64_t timeValue, int32_t timeScale) const {
  TestPicture picture;
  FrameFetchInfo info;
  char error[256] = {};
  // The block belongs to the caller: it is copied into the picture and then freed. On failure the
  // picture comes back empty.
  float* pixels = TarvelFetchFrame(comp.c_str(), projectPath.c_str(), timeValue, timeScale, 25, 1,
                                   &info, error, sizeof error);
  if (pixels == nullptr) {
    ADD_FAILURE() << "fetching " << comp << ": " << error;
    return picture;
  }
  picture.width = info.width;
  picture.height = info.height;
  picture.rgba.assign(pixels, pixels + size_t(info.width) * size_t(info.height) * 4);
  std::free(pixels);
  return picture;
}

std::string RenderTest::fetchError(const std::string& comp) const {
  FrameFetchInfo info;
  char error[256] = {};
  float* pixels =
      TarvelFetchFrame(comp.c_str(), projectPath.c_str(), 0, 25, 25, 1, &info, error, sizeof error);
  EXPECT_EQ(nullptr, pixels) << comp << " was fetched";
  std::free(pixels);
  return error;
}

// Colour is premultiplied, so it is divided by alpha before the curve and multiplied again after.
// Red 0.25 at alpha 0.5 gives 0.5, then about 0.2569, and is stored as about 0.1284.
void convertPixel(const float* in, float* out, bool wide) {
  const double a = in[3];
  // Written as a negation so that a NaN alpha lands here too, along with zero and negative ones.
  if (!(a > 0.0)) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = in[3];
    return;
  }
  double linear[3];
  for (int c = 0; c < 3; ++c) {
    const double u = double(in[c]) / a;
    // pow of a negative base with this exponent is NaN, so the curve runs on the magnitude and the
    // sign is put back.
    linear[c] = std::copysign(std::pow(std::fabs(u), 1.961), u);
  }
  double rgb[3] = {linear[0], linear[1], linear[2]};
  if (wide) {
    // Each row sums to 1, so equal channels stay equal.
    rgb[0] = 0.6274 * linear[0] + 0.3293 * linear[1] + 0.0433 * linear[2];
    rgb[1] = 0.0691 * linear[0] + 0.9195 * linear[1] + 0.0114 * linear[2];
    rgb[2] = 0.0164 * linear[0] + 0.0880 * linear[1] + 0.8956 * linear[2];
  }
  for (int c = 0; c < 3; ++c) out[c] = float(rgb[c] * a);
  out[3] = in[3];
}

std::vector<float> referenceImage(const TestPicture& picture, int32_t imageWidth,
                                  int32_t imageHeight, bool wide) {
  std::vector<float> out(size_t(imageWidth) * size_t(imageHeight) * 4, 0.0f);
  for (int64_t row = 0; row < imageHeight; ++row) {
    // Rounds down to the nearest source row and stays inside the picture: 23 rows drawn on 54 give
    // row 53 the source row 1219 / 54 = 22.
    const int64_t sy = int64_t(picture.height) * row / imageHeight;
    for (int64_t column = 0; column < imageWidth; ++column) {
      const int64_t sx = int64_t(picture.width) * column / imageWidth;
      convertPixel(picture.rgba.data() + (sy * picture.width + sx) * 4,
                   out.data() + (row * imageWidth + column) * 4, wide);
    }
  }
  return out;
}

void expectImage(const std::vector<float>& actual, const std::vector<float>& expected,
                 int32_t width) {
  ASSERT_EQ(expected.size(), actual.size());
  int reported = 0;
  for (size_t i = 0; i < expected.size() && reported < 8; ++i) {
    const float e = expected[i];
    const float a = actual[i];
    const bool alpha = i % 4 == 3;
    // Alpha must match exactly, with NaN equal to NaN. Colour may differ by a millionth of the
    // expected value; the added 1e-9 leaves room where that value is 0. A NaN colour always fails.
    const bool close = alpha ? (a == e || (std::isnan(a) && std::isnan(e)))
                             : std::fabs(a - e) <= std::fabs(e) * 1e-6f + 1e-9f;
    if (!close) {
      const size_t pixel = i / 4;
      ADD_FAILURE() << "pixel " << pixel % size_t(width) << "," << pixel / size_t(width)
                    << " channel " << i % 4 << ": got " << a << ", expected " << e;
      ++reported;
    }
  }
}

std::string RenderTest::address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}
