// The create-comp record: its bounds, checked before anything goes on the wire, and its bytes.
#include <tarvel/link/TarvelFrameClient.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>

namespace {

// Gives every test here a record that passes all the rules, so that a row's one change is the only
// thing that can get it refused. The pixel aspect, the start and the levels keep the struct's
// defaults; the encoding test below reads the first two back as 1/1 and 0/1, which is why rows
// such as "pixel aspect 16/1" set just one half of a fraction.
Tarvel::AuthoringSpec validSpec() {
  Tarvel::AuthoringSpec spec;
  // Exactly 32 bytes: the ID is a fixed-width field without a terminator, so index 31 is its last
  // digit.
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

}  // namespace

namespace Tarvel {
// The rule's name in failure messages.
void PrintTo(AuthoringFault fault, std::ostream* out) {
  // Indexed by the enum's value, so the names must stand in the order of the enumerators.
  static constexpr const char* kNames[] = {
      "None",           "OperationId",   "CompName",    "ProjectPath",        "SourcePath",
      "Levels",         "Size",          "PixelAspect", "FrameRate",          "StartFields",
      "DurationFields", "DurationRange", "StartRange",  "ShorterThanOneFrame"};
  // Catches a rule added before the last one without a name here. It compares counts, not order,
  // and relies on ShorterThanOneFrame staying the last enumerator.
  static_assert(std::size(kNames) == size_t(AuthoringFault::ShorterThanOneFrame) + 1);
  *out << kNames[static_cast<size_t>(fault)];
}
}  // namespace Tarvel

namespace {

using Tarvel::AuthoringFault;

struct Row {
  const char* what;
  // Applied to a fresh valid record. A std::function, because some rows capture the NaN or the
  // infinity.
  std::function<void(Tarvel::AuthoringSpec&)> change;
  AuthoringFault rule;  // the rule that refuses the record; None: accepted
};

// Each row breaks one bound or stays just inside it; the rule named is the one that must
// refuse it (a row refused by an earlier rule than the one it aims at would hide that rule).
TEST(ValidAuthoring, Bounds) {
  using S = Tarvel::AuthoringSpec;
  using enum AuthoringFault;
  // NaN compares false with everything, so a test for "low >= high" alone would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {"the valid record", [](S&) {}, None},
      {"upper-case hex in the ID", [](S& s) { s.wire.operationId[5] = 'A'; }, OperationId},
      {"a 'g' in the ID", [](S& s) { s.wire.operationId[31] = 'g'; }, OperationId},
      {"a zero byte in the ID", [](S& s) { s.wire.operationId[0] = '\0'; }, OperationId},
      {"comp name of 127 bytes", [](S& s) { s.compName = std::string(127, 'c'); }, None},
      {"comp name of 128 bytes", [](S& s) { s.compName = std::string(128, 'c'); }, CompName},
      {"empty comp name", [](S& s) { s.compName.clear(); }, CompName},
      {"zero byte in the comp name", [](S& s) { s.compName = std::string("a\0b", 3); }, CompName},
      {"relative project path", [](S& s) { s.projectPath = "p.aep"; }, ProjectPath},
      {"project path of 4096 bytes", [](S& s) { s.projectPath = "/" + std::string(4095, 'p'); },
       None},
      {"project path of 4097 bytes", [](S& s) { s.projectPath = "/" + std::string(4096, 'p'); },
       ProjectPath},
      {"relative movie path", [](S& s) { s.sourcePath = "m.mov"; }, SourcePath},
      {"empty movie path", [](S& s) { s.sourcePath.clear(); }, SourcePath},
      {"zero byte in the movie path", [](S& s) { s.sourcePath = std::string("/m\0v", 4); },
       SourcePath},
      {"width 8192", [](S& s) { s.wire.width = 8192; }, None},
      {"width 8193", [](S& s) { s.wire.width = 8193; }, Size},
      {"width 0", [](S& s) { s.wire.width = 0; }, Size},
      {"negative width", [](S& s) { s.wire.width = -1920; }, Size},
      {"height 8193", [](S& s) { s.wire.height = 8193; }, Size},
      {"pixel aspect 16/1", [](S& s) { s.wire.pixelAspectNum = 16; }, None},
      {"pixel aspect 17/1", [](S& s) { s.wire.pixelAspectNum = 17; }, PixelAspect},
      {"pixel aspect 1/16", [](S& s) { s.wire.pixelAspectDen = 16; }, None},
      {"pixel aspect 1/17", [](S& s) { s.wire.pixelAspectDen = 17; }, PixelAspect},
      {"pixel aspect denominator 0", [](S& s) { s.wire.pixelAspectDen = 0; }, PixelAspect},
      {"rate 120/1", [](S& s) { s.wire.frameRateNum = 120; }, None},
      {"rate 24000/1001",
       [](S& s) {
         // About 23.976 fps: a rate need not be a whole number.
         s.wire.frameRateNum = 24000;
         s.wire.frameRateDen = 1001;
       },
       None},
      {"rate 121/1", [](S& s) { s.wire.frameRateNum = 121; }, FrameRate},
      {"rate 1/2",
       [](S& s) {
         s.wire.frameRateNum = 1;
         s.wire.frameRateDen = 2;
       },
       FrameRate},
      {"rate denominator 1,000,001",
       [](S& s) {
         // The quotient is still about 24 fps, so the size of the rate cannot be what refuses this
         // row.
         s.wire.frameRateNum = 24000000;
         s.wire.frameRateDen = 1000001;
       },
       FrameRate},
      {"1/120 s at 120 fps",
       [](S& s) {
         // 1/120 s times 120 fps is exactly one frame, the shortest duration the one-frame rule
         // accepts.
         s.wire.frameRateNum = 120;
         s.wire.durationValue = 1;
         s.wire.durationScale = 120;
       },
       None},
      {"1/120 s at 30 fps",
       [](S& s) {
         // The same 1/120 s is only a quarter of a frame at 30 fps. The duration itself is in
         // range, so the one-frame rule has to refuse it.
         s.wire.frameRateNum = 30;
         s.wire.durationValue = 1;
         s.wire.durationScale = 120;
       },
       ShorterThanOneFrame},
      {"duration 21,600 s", [](S& s) { s.wire.durationValue = 21600; }, None},
      {"duration 21,601 s", [](S& s) { s.wire.durationValue = 21601; }, DurationRange},
      {"duration under 1/120 s",
       [](S& s) {
         // At 24 fps this is also under one frame (24/121), so the row holds only while the range
         // is checked before the frame length.
         s.wire.durationValue = 1;
         s.wire.durationScale = 121;
       },
       DurationRange},
      {"duration 0", [](S& s) { s.wire.durationValue = 0; }, DurationFields},
      {"duration scale 0", [](S& s) { s.wire.durationScale = 0; }, DurationFields},
      {"duration scale 1,000,001", [](S& s) { s.wire.durationScale = 1000001; }, DurationFields},
      {"start 21,600 s", [](S& s) { s.wire.startValue = 21600; }, None},
      {"start 21,601 s", [](S& s) { s.wire.startValue = 21601; }, StartRange},
      {"negative start", [](S& s) { s.wire.startValue = -1; }, StartFields},
      {"start scale 0", [](S& s) { s.wire.startScale = 0; }, StartFields},
      // Large durations at high rates must not overflow the one-frame test.
      {"one frame at 2^31-1 ticks",
       [](S& s) {
         // 2147483647 times 120 is about 2.6e11, far beyond 32 bits, while the duration itself is
         // only about 2147 s and in range.
         s.wire.frameRateNum = 120;
         s.wire.durationValue = 2147483647;
         s.wire.durationScale = 1000000;
       },
       None},
      {"levels valid", [](S& s) { s.hasLevels = true; }, None},
      {"levels in reversed",
       [](S& s) {
         s.hasLevels = true;
         s.levels.inLow = 1;
         s.levels.inHigh = 0;
       },
       Levels},
      {"levels equal out",
       [](S& s) {
         // Equal ends are refused too: low must be strictly below high.
         s.hasLevels = true;
         s.levels.outLow = 0.5;
         s.levels.outHigh = 0.5;
       },
       Levels},
      {"levels NaN",
       [nan](S& s) {
         s.hasLevels = true;
         s.levels.inHigh = nan;
       },
       Levels},
      {"levels infinite",
       [inf](S& s) {
         // Infinity is above any finite low, so the order of the two ends alone would accept it.
         s.hasLevels = true;
         s.levels.outHigh = inf;
       },
       Levels},
      {"bad levels not sent", [nan](S& s) { s.levels.inHigh = nan; }, None},
      // Two rules broken: the first in the order decides.
      {"bad ID and bad width",
       [](S& s) {
         s.wire.operationId[0] = 'G';
         s.wire.width = 0;
       },
       OperationId},
      {"bad aspect and bad rate",
       [](S& s) {
         s.wire.pixelAspectDen = 0;
         s.wire.frameRateDen = 0;
       },
       PixelAspect},
      {"negative start and no duration",
       [](S& s) {
         s.wire.startValue = -1;
         s.wire.durationValue = 0;
       },
       StartFields},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row, so no change carries over into the next.
    Tarvel::AuthoringSpec spec = validSpec();
    row.change(spec);
    EXPECT_EQ(Tarvel::authoringFault(spec), row.rule);
    EXPECT_EQ(Tarvel::validAuthoring(spec), row.rule == None);
    // Relies on the enum's order: StartFields and everything after it are the time rules. The
    // time-only check must stay silent about the others: "rate 121/1" gives FrameRate from the
    // full check and None from this one, while "1/120 s at 30 fps" gives ShorterThanOneFrame from
    // both.
    const bool timeRule = row.rule >= StartFields;
    EXPECT_EQ(Tarvel::authoringTimeFault(spec.wire), timeRule ? row.rule : None);
    EXPECT_EQ(Tarvel::validAuthoringTime(spec.wire), !timeRule);
  }
}

// Pins the layout byte for byte: the 32-byte ID and ten 4-byte integers make the 72 bytes before
// the strings. A zero byte separates the strings, and none follows the last.
TEST(EncodeAuthoring, TheNinetyByteExample) {
  const Tarvel::AuthoringSpec spec = validSpec();
  const std::string payload = Tarvel::encodeAuthoring(spec);
  ASSERT_EQ(payload.size(), 90u);  // 72 + 4 + 1 + 6 + 1 + 6
  EXPECT_EQ(payload.substr(0, 32), "0123456789abcdef0123456789abcdef");
  // Copies the bytes out, since a payload offset need not be aligned for an int32_t.
  auto int32At = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, payload.data() + offset, 4);
    return v;
  };
  // Width, height, pixel aspect, frame rate, start, duration; each fraction has its numerator or
  // value first. The start goes before the duration.
  const int32_t want[10] = {1920, 1080, 1, 1, 24, 1, 0, 1, 10, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(int32At(32 + 4 * i), want[i]) << "field " << i;
  // The length is given because a string built from the bare literal would end at the first zero
  // byte.
  EXPECT_EQ(payload.substr(72), std::string("Main\0/p.aep\0/m.mov", 18));
}

// With levels the record grows by four doubles, 90 + 32 = 122 bytes. They sit between the integers
// and the strings, at 72 to 103, which moves the comp name to 104.
TEST(EncodeAuthoring, LevelsFollowTheWirePart) {
  Tarvel::AuthoringSpec spec = validSpec();
  spec.hasLevels = true;
  // Four different values, so that two swapped fields show.
  spec.levels = {0.1, 0.9, 0.2, 0.8};
  const std::string payload = Tarvel::encodeAuthoring(spec);
  ASSERT_EQ(payload.size(), 122u);
  double levels[4];
  std::memcpy(levels, payload.data() + 72, 32);
  // Exact comparison is right here: the doubles are copied as bytes, not computed.
  EXPECT_EQ(levels[0], 0.1);
  EXPECT_EQ(levels[1], 0.9);
  EXPECT_EQ(levels[2], 0.2);
  EXPECT_EQ(levels[3], 0.8);
  EXPECT_EQ(payload.substr(104, 4), "Main");
}

// No server is set up. The error must be the one for a bad request, not one about connecting.
TEST(CreateComp, InvalidInputsNeverReachTheSocket) {
  char error[256];
  // Starts as a non-null dummy that is never dereferenced, so the null found after the call proves
  // that a refused call clears the reply as well.
  char* reply = reinterpret_cast<char*>(0x1);
  const char upper[] = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(TarvelCreateCompFromFile("Main", "/p.aep", "/m.mov", 1, upper, 64, 64, 24, 1, 24, 24,
                                     &reply, error, sizeof error),
            -1);
  EXPECT_STREQ(error, "invalid send request");
  EXPECT_EQ(reply, nullptr);
  // A valid ID this time, which leaves the null comp name as the reason to refuse. The reply
  // pointer is null too, so the failing call must not write through it.
  const char id[] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(TarvelCreateCompFromFile(nullptr, "/p.aep", "/m.mov", 1, id, 64, 64, 24, 1, 24, 24,
                                     nullptr, error, sizeof error),
            -1);
  EXPECT_STREQ(error, "invalid send request");
}

}  // namespace
