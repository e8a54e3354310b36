// The create-comp record: its bounds, checked before anything goes on the wire, and its bytes.
#include "TarvelFrameClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

Tarvel::AuthoringSpec validSpec() {
  Tarvel::AuthoringSpec spec;
  std::memcpy(spec.wire.operationId, "0123456789abcdef0123456789abcdef", 32);
  spec.wire.width = 1920;
  spec.wire.height = 1080;
  spec.wire.frameRateNum = 24;
  spec.wire.frameRateDen = 1;
  spec.wire.durationValue = 10;
  spec.wire.durationScale = 1;
  spec.compName = "Main";
  spec.projectPath = "/p.aep";
  spec.sourcePath = "/m.mov";
  return spec;
}

struct Row {
  const char* what;
  std::function<void(Tarvel::AuthoringSpec&)> change;
  bool valid;
};

TEST(ValidAuthoring, Bounds) {
  using S = Tarvel::AuthoringSpec;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {"the valid record", [](S&) {}, true},
      {"upper-case hex in the ID", [](S& s) { s.wire.operationId[5] = 'A'; }, false},
      {"a 'g' in the ID", [](S& s) { s.wire.operationId[31] = 'g'; }, false},
      {"a zero byte in the ID", [](S& s) { s.wire.operationId[0] = '\0'; }, false},
      {"comp name of 127 bytes", [](S& s) { s.compName = std::string(127, 'c'); }, true},
      {"comp name of 128 bytes", [](S& s) { s.compName = std::string(128, 'c'); }, false},
      {"empty comp name", [](S& s) { s.compName.clear(); }, false},
      {"zero byte in the comp name", [](S& s) { s.compName = std::string("a\0b", 3); }, false},
      {"relative project path", [](S& s) { s.projectPath = "p.aep"; }, false},
      {"project path of 4096 bytes", [](S& s) { s.projectPath = "/" + std::string(4095, 'p'); }, true},
      {"project path of 4097 bytes", [](S& s) { s.projectPath = "/" + std::string(4096, 'p'); }, false},
      {"relative movie path", [](S& s) { s.sourcePath = "m.mov"; }, false},
      {"empty movie path", [](S& s) { s.sourcePath.clear(); }, false},
      {"zero byte in the movie path", [](S& s) { s.sourcePath = std::string("/m\0v", 4); }, false},
      {"width 8192", [](S& s) { s.wire.width = 8192; }, true},
      {"width 8193", [](S& s) { s.wire.width = 8193; }, false},
      {"width 0", [](S& s) { s.wire.width = 0; }, false},
      {"negative width", [](S& s) { s.wire.width = -1920; }, false},
      {"height 8193", [](S& s) { s.wire.height = 8193; }, false},
      {"pixel aspect 16/1", [](S& s) { s.wire.pixelAspectNum = 16; }, true},
      {"pixel aspect 17/1", [](S& s) { s.wire.pixelAspectNum = 17; }, false},
      {"pixel aspect 1/16", [](S& s) { s.wire.pixelAspectDen = 16; }, true},
      {"pixel aspect 1/17", [](S& s) { s.wire.pixelAspectDen = 17; }, false},
      {"pixel aspect denominator 0", [](S& s) { s.wire.pixelAspectDen = 0; }, false},
      {"rate 120/1", [](S& s) { s.wire.frameRateNum = 120; }, true},
      {"rate 24000/1001", [](S& s) { s.wire.frameRateNum = 24000; s.wire.frameRateDen = 1001; }, true},
      {"rate 121/1", [](S& s) { s.wire.frameRateNum = 121; }, false},
      {"rate 1/2", [](S& s) { s.wire.frameRateNum = 1; s.wire.frameRateDen = 2; }, false},
      {"rate denominator 1,000,001", [](S& s) { s.wire.frameRateNum = 24000000; s.wire.frameRateDen = 1000001; }, false},
      {"1/120 s at 120 fps", [](S& s) { s.wire.frameRateNum = 120; s.wire.durationValue = 1; s.wire.durationScale = 120; }, true},
      {"1/120 s at 30 fps", [](S& s) { s.wire.frameRateNum = 30; s.wire.durationValue = 1; s.wire.durationScale = 120; }, false},
      {"duration 21,600 s", [](S& s) { s.wire.durationValue = 21600; }, true},
      {"duration 21,601 s", [](S& s) { s.wire.durationValue = 21601; }, false},
      {"duration 0", [](S& s) { s.wire.durationValue = 0; }, false},
      {"duration scale 0", [](S& s) { s.wire.durationScale = 0; }, false},
      {"start 21,600 s", [](S& s) { s.wire.startValue = 21600; }, true},
      {"start 21,601 s", [](S& s) { s.wire.startValue = 21601; }, false},
      {"negative start", [](S& s) { s.wire.startValue = -1; }, false},
      {"start scale 0", [](S& s) { s.wire.startScale = 0; }, false},
      // Large durations at high rates must not overflow the one-frame test.
      {"one frame at 2^31-1 ticks", [](S& s) { s.wire.frameRateNum = 120; s.wire.durationValue = 2147483647; s.wire.durationScale = 1000000; }, true},
      {"levels valid", [](S& s) { s.hasLevels = true; }, true},
      {"levels in reversed", [](S& s) { s.hasLevels = true; s.levels.inLow = 1; s.levels.inHigh = 0; }, false},
      {"levels equal out", [](S& s) { s.hasLevels = true; s.levels.outLow = 0.5; s.levels.outHigh = 0.5; }, false},
      {"levels NaN", [nan](S& s) { s.hasLevels = true; s.levels.inHigh = nan; }, false},
      {"levels infinite", [inf](S& s) { s.hasLevels = true; s.levels.outHigh = inf; }, false},
      {"bad levels not sent", [nan](S& s) { s.levels.inHigh = nan; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tarvel::AuthoringSpec spec = validSpec();
    row.change(spec);
    EXPECT_EQ(Tarvel::validAuthoring(spec), row.valid);
  }
}

TEST(EncodeAuthoring, TheNinetyByteExample) {
  const Tarvel::AuthoringSpec spec = validSpec();
  const std::string payload = Tarvel::encodeAuthoring(spec);
  ASSERT_EQ(payload.size(), 90u);  // 72 + 4 + 1 + 6 + 1 + 6
  EXPECT_EQ(payload.substr(0, 32), "0123456789abcdef0123456789abcdef");
  auto int32At = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, payload.data() + offset, 4);
    return v;
  };
  const int32_t want[10] = {1920, 1080, 1, 1, 24, 1, 0, 1, 10, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(int32At(32 + 4 * i), want[i]) << "field " << i;
  EXPECT_EQ(payload.substr(72), std::string("Main\0/p.aep\0/m.mov", 18));
}

TEST(EncodeAuthoring, LevelsFollowTheWirePart) {
  Tarvel::AuthoringSpec spec = validSpec();
  spec.hasLevels = true;
  spec.levels = {0.1, 0.9, 0.2, 0.8};
  const std::string payload = Tarvel::encodeAuthoring(spec);
  ASSERT_EQ(payload.size(), 122u);
  double levels[4];
  std::memcpy(levels, payload.data() + 72, 32);
  EXPECT_EQ(levels[0], 0.1);
  EXPECT_EQ(levels[1], 0.9);
  EXPECT_EQ(levels[2], 0.2);
  EXPECT_EQ(levels[3], 0.8);
  EXPECT_EQ(payload.substr(104, 4), "Main");
}

TEST(CreateComp, InvalidInputsNeverReachTheSocket) {
  char error[256];
  char* reply = reinterpret_cast<char*>(0x1);
  const char upper[] = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(TarvelCreateCompFromFile("Main", "/p.aep", "/m.mov", 1, upper, 64, 64, 24, 1, 24, 24,
                                     &reply, error, sizeof error),
            -1);
  EXPECT_STREQ(error, "invalid send request");
  EXPECT_EQ(reply, nullptr);
  const char id[] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(TarvelCreateCompFromFile(nullptr, "/p.aep", "/m.mov", 1, id, 64, 64, 24, 1, 24, 24,
                                     nullptr, error, sizeof error),
            -1);
  EXPECT_STREQ(error, "invalid send request");
}

}  // namespace
