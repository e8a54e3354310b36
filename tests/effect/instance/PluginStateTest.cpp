/*
 * Checks the render state that the plug-in builds for a requested time, and what building it
 * leaves behind. A test sets timing, parameters or colour primaries on the host model, asks for a
 * state, then decodes the returned bytes or reads them as a plist. Each request can also change
 * the instance: the recorded effect duration, the last logged gamut and the comp and project being
 * watched carry over to the next one. Other tests withhold a host API to pin down the fallback or
 * the error, and the log lines are compared word for word.
 */
#include "EffectFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/effect/TarvelRenderState.h>
#include <tarvel/plist/BinaryPlist.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace TarvelHost;

namespace {

// Adds a clip with simple timing and turns a request into a decoded state, so the tests can
// compare plain fields.
class PluginStateTest : public EffectFixture {
 protected:
  // A clip at 10/30 s on the timeline, 30 frames a second.
  ClipID addClipAt(CMTime start, uint64_t fpsNum = 30, uint64_t fpsDen = 1) {
    ClipSettings settings;
    settings.timing.timelineStart = start;
    // Ten seconds whatever the frame rate, which is where the expected `fxDurSeconds` of 10.0
    // comes from. No effect start is set here; the tests count on it following the timeline start.
    settings.timing.duration = CMTimeMake(300, 30);
    settings.timing.fpsNumerator = fpsNum;
    settings.timing.fpsDenominator = fpsDen;
    return host->addClip(settings);
  }

  TarvelRenderState stateAt(ClipID clip, CMTime t) {
    const RenderStateResult r = host->requestRenderState(clip, t);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failure the caller goes on with a default state.
    EXPECT_TRUE(r.ok);
    const auto decoded = TarvelDecodeRenderState(r.state);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(TarvelRenderState{});
  }
};

TEST_F(PluginStateTest, CompTimeIsRenderTimeMinusEffectStart) {
  // Times in different scales are subtracted in a common one: 48/24 is 240/120 and 10/30 is
  // 40/120, leaving 200/120. A render time before the start gives 0/1, while one exactly at the
  // start keeps its scale, 0/30. In the NTSC row 2000/1000 less 1001/1000 is 999/1000.
  const struct {
    const char* what;
    CMTime effectStart;
    CMTime render;
    int64_t tn;
    int32_t td;
  } rows[] = {
      {"same timescale", CMTimeMake(10, 30), CMTimeMake(30, 30), 20, 30},
      {"at the start", CMTimeMake(10, 30), CMTimeMake(10, 30), 0, 30},
      {"before the start is zero", CMTimeMake(10, 30), CMTimeMake(9, 30), 0, 1},
      {"long before the start", CMTimeMake(10, 1), CMTimeMake(-5, 1), 0, 1},
      {"render in another timescale", CMTimeMake(10, 30), CMTimeMake(48, 24), 200, 120},
      {"ntsc start", CMTimeMake(1001, 1000), CMTimeMake(2, 1), 999, 1000},
      {"render time not rounded to frames", CMTimeMake(0, 1), CMTimeMake(7, 1000), 7, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClipAt(row.effectStart);
    const TarvelRenderState s = stateAt(clip, row.render);
    EXPECT_EQ(row.tn, s.timeValue);
    EXPECT_EQ(row.td, s.timeScale);
    // The rate comes from the clip and must not follow the timescale of the render time, which
    // differs between rows.
    EXPECT_EQ(30u, s.fpsNumerator);
    EXPECT_EQ(1u, s.fpsDenominator);
  }
}

TEST_F(PluginStateTest, WithoutTheTimingAPI) {
  host->withholdProtocol(FxTimingAPI_v4::kProtocolName);
  const ClipID clip = addClipAt(CMTimeMake(10, 30));
  const TarvelRenderState s = stateAt(clip, CMTimeMake(7, 3));
  // With no timing API there is no effect start to subtract, so 7/3 passes through unchanged
  // although the clip starts at 10/30.
  EXPECT_EQ(7, s.timeValue);
  EXPECT_EQ(3, s.timeScale);
  // The fallback rate is 25/1, not the clip's 30/1, which shows that the rate came from nowhere
  // else.
  EXPECT_EQ(25u, s.fpsNumerator);
  EXPECT_EQ(1u, s.fpsDenominator);
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP timing ").empty());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP state ").size());
  // The duration keeps its initial value, as nothing could be read to replace it.
  EXPECT_EQ(0.0, instance(clip)->fxDurSeconds());
}

TEST_F(PluginStateTest, NoRetrievalAPIMeansNoStateAndNoWatch) {
  host->withholdProtocol(FxParameterRetrievalAPI_v6::kProtocolName);
  const ClipID clip = addClipAt(kCMTimeZero);
  const RenderStateResult r = host->requestRenderState(clip, CMTimeMake(1, 30));
  EXPECT_FALSE(r.ok);
  // A failed request returns no partial state, just the error.
  EXPECT_EQ(nullptr, r.state);
  ASSERT_TRUE(r.error);
  EXPECT_EQ("FxPlugErrorDomain", r.error->domain);
  EXPECT_EQ(100020, r.error->code);
  EXPECT_EQ("Unable to retrieve FxParameterRetrievalAPI_v6", r.error->message);
  const auto e = instance(clip);
  // Still absent rather than empty: the request fails before it touches the watch, so the timer
  // isn't started either.
  EXPECT_FALSE(e->watchComp());
  EXPECT_FALSE(e->watchProject());
  EXPECT_FALSE(e->bumperStarted());
  FxPluginStateData untouched;
  // A null error pointer must be tolerated, with the failure told by the return value alone.
  EXPECT_FALSE(e->pluginState(&untouched, kCMTimeZero, kFxQuality_HIGH, nullptr));
}

TEST_F(PluginStateTest, ValuesOfTheClipAndTheHost) {
  const ClipID clip = addClipAt(kCMTimeZero, 24000, 1001);
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamGeneration, int32_t{708271}));
  // Parameter 1 carries a menu key; the state's brightness stays 1.0 whatever it holds.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, 12.345));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main")));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, std::string("/p/a.aep")));
  host->waitUntilIdle();
  const TarvelRenderState s = stateAt(clip, CMTimeMake(2002, 24000));
  EXPECT_EQ(1.0, s.brightness);
  EXPECT_EQ(708271, s.generation);
  EXPECT_EQ(0, s.wide);
  EXPECT_EQ("Main", s.comp);
  EXPECT_EQ("/p/a.aep", s.project);
  // The effect starts at zero, so the time keeps its value and scale: 2002/24000 is two frames of
  // 1001/24000.
  EXPECT_EQ(2002, s.timeValue);
  EXPECT_EQ(24000, s.timeScale);
  EXPECT_EQ(24000u, s.fpsNumerator);
  EXPECT_EQ(1001u, s.fpsDenominator);
  // The clip's 300/30 in seconds, recorded on the instance as a side effect of the request.
  EXPECT_DOUBLE_EQ(10.0, instance(clip)->fxDurSeconds());
}

TEST_F(PluginStateTest, TheNineKeysInOrderAndReadByAnIndependentReader) {
  const ClipID clip = addClipAt(CMTimeMake(10, 30));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamGeneration, int32_t{7}));
  // The accented letter is two bytes in UTF-8. Binary plists store text outside ASCII in a
  // different string form, so this covers the second encoding as well.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main \xc3\xa9")));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, std::string("/p/a.aep")));
  host->setColorPrimaries(kFxColorPrimaries_Rec2020);
  const RenderStateResult r = host->requestRenderState(clip, CMTimeMake(30, 30));
  ASSERT_TRUE(r.ok);
  const auto dict = Plist::Dictionary::readBinary(*r.state);
  ASSERT_TRUE(dict);
  // The order counts too: `keys()` is compared as a sequence, so writing the same entries in
  // another order fails.
  EXPECT_EQ((std::vector<std::string>{"b", "g", "p", "comp", "project", "tn", "td", "fn", "fd"}),
            dict->keys());
  EXPECT_EQ(1.0, dict->real("b"));  // a real, not an integer

  // Python's plistlib, a reader of its own, on the same bytes: the format is the real one.
  char path[] = "/tmp/tarvel-state-XXXXXX";
  // `mkstemp` fills in the X's inside `path`, so the array must be writable and the command has to
  // be put together afterwards.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(r.state->size()), write(fd, r.state->data(), r.state->size()));
  close(fd);
  // Prints each value's type name beside its repr, because 1.0 and 1 compare equal in Python and a
  // real stored as an integer would otherwise slip by. The loop prints entries in the order they
  // were read.
  const std::string command =
      "python3 -c \"import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'),fmt=plistlib.FMT_BINARY)\n"
      "print(' '.join('%s=%s:%r' % (k, type(v).__name__, v) for k, v in d.items()))\" " +
      std::string(path);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // The output is read to its end first; `pclose` then waits for the process and gives its exit
  // status.
  const int status = pclose(pipe);
  // Removed before the status is asserted, since a failing ASSERT returns at once and would leave
  // the file behind.
  std::remove(path);
  ASSERT_EQ(0, status) << out;
  // `tn` and `td` are 30/30 less the start of 10/30, so 20 and 30. `p` is 1 because the host was
  // set to Rec. 2020.
  EXPECT_EQ(
      "b=float:1.0 g=int:7 p=int:1 comp=str:'Main \xc3\xa9' project=str:'/p/a.aep' tn=int:20 "
      "td=int:30 fn=int:30 fd=int:1\n",
      out);
}

TEST_F(PluginStateTest, GamutIsLoggedOnChangeOnly) {
  const ClipID clip = addClipAt(kCMTimeZero);
  const std::string inst = address(instance(clip).get());
  EXPECT_EQ(0, stateAt(clip, kCMTimeZero).wide);
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP gamut").empty());  // not wide at first: silent
  host->setColorPrimaries(kFxColorPrimaries_Rec2020);
  EXPECT_EQ(1, stateAt(clip, kCMTimeZero).wide);
  // A second wide state in a row adds no log line: two changes, on and off, give the two lines
  // expected below.
  EXPECT_EQ(1, stateAt(clip, CMTimeMake(1, 30)).wide);
  host->setColorPrimaries(kFxColorPrimaries_Rec709);
  EXPECT_EQ(0, stateAt(clip, kCMTimeZero).wide);
  EXPECT_EQ((std::vector<std::string>{"TARVELFCP gamut inst=" + inst + " rec2020=1 api=1",
                                      "TARVELFCP gamut inst=" + inst + " rec2020=0 api=1"}),
            log.linesStartingWith("TARVELFCP gamut"));
  // Holds the value last logged, against which the next state is compared.
  EXPECT_EQ(0, instance(clip)->loggedWide());

  // Withheld after the instance has already used it. The primaries are wide again, yet the state
  // says 0, so the API's absence counts as not wide and an earlier answer isn't reused.
  host->withholdProtocol(FxColorGamutAPI_v2::kProtocolName);
  host->setColorPrimaries(kFxColorPrimaries_Rec2020);
  EXPECT_EQ(0, stateAt(clip, kCMTimeZero).wide);
}

TEST_F(PluginStateTest, TheLogLines) {
  ClipSettings settings;
  // Timeline start and effect start differ here, so the log shows which one each figure uses.
  // Render 40/30 less 5/30 gives input 1.1667, and less 10/30 gives ae 1.0000. Adding 5/30 to
  // 40/30 gives timelineFromInput 1.5000. The timing line's out is 10/30 plus 90/30.
  settings.timing.timelineStart = CMTimeMake(5, 30);
  settings.timing.effectStart = CMTimeMake(10, 30);
  settings.timing.duration = CMTimeMake(90, 30);
  settings.timing.fpsNumerator = 30;
  const ClipID clip = host->addClip(settings);
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamGeneration, int32_t{3}));
  // Adding the clip and editing a parameter write lines of their own. They are dropped so that the
  // whole log can be compared.
  log.clear();
  ASSERT_TRUE(host->requestRenderState(clip, CMTimeMake(40, 30)).ok);
  const std::string inst = address(instance(clip).get());
  EXPECT_EQ((std::vector<std::string>{
                "TARVELFCP timing inDur=90/30 fxDur=90/30 frameDur=1/30 in=10/30 out=100/30",
                "TARVELFCP state inst=" + inst +
                    " raw=40/30 flags=1 epoch=0 gen=3 b=1.00 render=1.3333 input=1.1667 "
                    "inputStart=0.1667 effectStart=0.3333 timelineFromInput=1.5000 ae=1.0000 "
                    "fps=30/1"}),
            log.lines());
}

// The state line formats its seconds ahead of the log call; it must read exactly as the
// printf format of the line would have it, for odd times too.
TEST_F(PluginStateTest, TheStateLineReadsAsItsPrintfFormat) {
  // Without timing both starts are zero, input equals render and the rate is 25/1, so the expected
  // line can be worked out from `t` alone.
  host->withholdProtocol(FxTimingAPI_v4::kProtocolName);
  const ClipID clip = addClipAt(kCMTimeZero);
  const void* inst = instance(clip).get();
  // Chosen for the edges of four-decimal formatting: 1/20000 and 3/20000 lie about halfway between
  // two roundings, -7/1000000 rounds to zero but keeps its minus sign, INT64_MAX gives a very long
  // number, and the last two come out as nan and inf.
  const CMTime times[] = {CMTimeMake(-1, 3),    CMTimeMake(2, 3),         CMTimeMake(1, 20000),
                          CMTimeMake(3, 20000), CMTimeMake(INT64_MAX, 1), CMTimeMake(-7, 1000000),
                          kCMTimeInvalid,       kCMTimePositiveInfinity};
  for (const CMTime t : times) {
    SCOPED_TRACE(std::to_string(t.value) + "/" + std::to_string(t.timescale));
    log.clear();
    ASSERT_TRUE(host->requestRenderState(clip, t).ok);
    // Negative times are clamped for the ae figure alone: -1/3 reads -0.3333 as render and 0.0000
    // as ae. An invalid time compares as greater than zero, so it passes through.
    const CMTime comp = CMTimeCompare(t, kCMTimeZero) < 0 ? kCMTimeZero : t;
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "TARVELFCP state inst=%p raw=%lld/%d flags=%u epoch=%lld gen=%d b=%.2f "
                  "render=%.4f input=%.4f inputStart=%.4f effectStart=%.4f "
                  "timelineFromInput=%.4f ae=%.4f fps=%lu/%lu",
                  inst, static_cast<long long>(t.value), t.timescale, t.flags,
                  static_cast<long long>(t.epoch), 0, 1.0, CMTimeGetSeconds(t), CMTimeGetSeconds(t),
                  0.0, 0.0, CMTimeGetSeconds(t), CMTimeGetSeconds(comp), 25ul, 1ul);
    EXPECT_EQ((std::vector<std::string>{expected}), log.linesStartingWith("TARVELFCP state "));
  }
}

TEST_F(PluginStateTest, EffectDurationIsRecordedOnlyWhenNumeric) {
  ClipSettings settings;
  settings.timing.effectDuration = CMTimeMake(50, 25);
  const ClipID clip = host->addClip(settings);
  ASSERT_TRUE(host->requestRenderState(clip, kCMTimeZero).ok);
  EXPECT_DOUBLE_EQ(2.0, instance(clip)->fxDurSeconds());
  // None of these has a length in seconds. The request must still succeed, and the 2.0 recorded
  // from 50/25 must stay instead of becoming nan, inf or zero.
  for (CMTime odd : {kCMTimeIndefinite, kCMTimePositiveInfinity, kCMTimeInvalid}) {
    settings.timing.effectDuration = odd;
    host->setTiming(clip, settings.timing);
    ASSERT_TRUE(host->requestRenderState(clip, kCMTimeZero).ok);
    EXPECT_DOUBLE_EQ(2.0, instance(clip)->fxDurSeconds());
  }
}

TEST_F(PluginStateTest, TheWatchFollowsTheClip) {
  const ClipID clip = addClipAt(kCMTimeZero);
  const auto e = instance(clip);
  // No comp chosen: empty strings (not absent) and the watch started all the same.
  TarvelRenderState s = stateAt(clip, kCMTimeZero);
  EXPECT_EQ("", s.comp);
  EXPECT_EQ("", s.project);
  // Compared with an optional that holds an empty string, so an absent value would fail.
  EXPECT_EQ(std::optional<std::string>(""), e->watchComp());
  EXPECT_EQ(std::optional<std::string>(""), e->watchProject());
  EXPECT_TRUE(e->bumperStarted());

  // The steps change both values, then the comp alone, then the project alone, and at last clear
  // both, so a watch that followed just one of them would be caught.
  const struct {
    const char* comp;
    const char* project;
  } steps[] = {{"Main", "/p/a.aep"}, {"Titles", "/p/a.aep"}, {"Titles", "/q/b.aep"}, {"", ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.comp);
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string(step.comp)));
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, std::string(step.project)));
    s = stateAt(clip, CMTimeMake(1, 30));
    EXPECT_EQ(step.comp, s.comp);
    EXPECT_EQ(std::optional<std::string>(step.comp), e->watchComp());
    EXPECT_EQ(std::optional<std::string>(step.project), e->watchProject());
  }

  // A host whose string reads fail: the state carries empty strings and the watch follows.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Main")));
  // "Main" is stored on the clip, but a failed read must come out as an empty string and not fail
  // the request.
  host->setStringReadsFail(true);
  s = stateAt(clip, CMTimeMake(2, 30));
  EXPECT_EQ("", s.comp);
  EXPECT_EQ(std::optional<std::string>(""), e->watchComp());
}

TEST_F(PluginStateTest, ParallelRenderStatesWhileTheUserRelinks) {
  const ClipID clip = addClipAt(kCMTimeZero);
  std::atomic<bool> done{false};
  std::thread user([&] {
    for (int i = 0; i < 50; ++i) {
      // Alternates B and A, ending on A at i = 49, while states are being built on other threads.
      EXPECT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string(i % 2 ? "A" : "B")));
    }
    done = true;
  });
  std::vector<CMTime> times;
  for (int i = 0; i < 400; ++i) times.push_back(CMTimeMake(i, 30));
  const auto results = host->requestRenderStates(clip, times, 8);
  // Join before looking at the results: a failed ASSERT in the loop would otherwise leave the test
  // with the thread still joinable, which ends the program.
  user.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok) << i;
    const auto s = TarvelDecodeRenderState(results[i].state);
    ASSERT_TRUE(s);
    // The empty string is allowed because a request may run before the first edit. Anything else
    // would be a torn read.
    EXPECT_TRUE(s->comp == "" || s->comp == "A" || s->comp == "B") << s->comp;
    // Results keep the order of `times` even though they were made in parallel. The effect starts
    // at zero, so request i must carry the value i.
    EXPECT_EQ(static_cast<int64_t>(i), s->timeValue);
  }
  // The last state settles the watch on the clip's comp.
  const TarvelRenderState last = stateAt(clip, kCMTimeZero);
  // Parallel requests can finish in any order, so the watch is compared after one more request,
  // made when no edits are running.
  EXPECT_EQ(std::optional<std::string>(last.comp), instance(clip)->watchComp());
  EXPECT_TRUE(done);
}

}  // namespace
