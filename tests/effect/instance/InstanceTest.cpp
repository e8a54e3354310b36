/*
 * Checks a plug-in instance from creation to teardown: the properties it reports, the parameters
 * it adds, its initial values and what is released when it goes. Instances come about in two ways.
 * `host->addClip()` takes one through parameter creation and joins it to a document, while
 * `initWithAPIManager` gives a bare one that no document has touched. Tests that need internal
 * values write them through `TarvelFCPPlugInTestAccess` and read them back with the public
 * accessors. Many results are read from the fixture's `log`, so its counts cover every instance
 * made so far in the same test.
 */
#include "EffectFixture.h"

#include <TarvelFCPPlugInTestAccess.h>

#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/effect/TarvelParameters.h>

#include <thread>
#include <vector>

using namespace TarvelHost;

namespace {

using InstanceTest = EffectFixture;

// The size check comes first: with exactly three entries and three successful lookups, no other
// key can be present. A failed ASSERT leaves this helper but not the calling test.
void expectTheThreeProperties(const FxProperties& p) {
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ(FxPropertyValue(false), p.at("MayRemapTime"));
  EXPECT_EQ(FxPropertyValue(int64_t{3}), p.at("PixelTransformSupport"));
  EXPECT_EQ(FxPropertyValue(true), p.at("VariesWhenParamsAreStatic"));
}

TEST_F(InstanceTest, PropertiesAreTheSameOnEveryCallInEveryState) {
  // Before the host has asked for parameters.
  auto bare = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  // The map starts with a foreign key, so the size check of three shows that the call replaces the
  // contents instead of merging into them.
  FxProperties p{{"stale", FxPropertyValue(std::string("left over"))}};
  ASSERT_TRUE(bare->properties(&p, nullptr));
  expectTheThreeProperties(p);
  // A null map is still answered with true, and this call is logged like the others, which matters
  // for the count below.
  EXPECT_TRUE(bare->properties(nullptr, nullptr));

  const ClipID clip = host->addClip();
  auto effect = instance(clip);
  ASSERT_TRUE(effect);
  ASSERT_TRUE(host->requestRenderState(clip, CMTimeMake(3, 25)).ok);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<FxProperties> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      FxError error;
      EXPECT_TRUE(effect->properties(&seen[i], &error));
      EXPECT_TRUE(error.domain.empty());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) expectTheThreeProperties(s);
  // Two calls on `bare` plus eight from the threads make ten. Adding the clip and asking for a
  // render state must therefore log no such query.
  EXPECT_EQ(10u, log.linesStartingWith("TARVELFCP properties queried").size());
}

TEST_F(InstanceTest, TheFiveParametersAsTheHostStoresThem) {
  // Joining the document rebuilds the popup; without the dynamic-parameter API it stays as made.
  host->withholdProtocol(FxDynamicParameterAPI_v3::kProtocolName);
  // The protocol has to be withheld before this line, since joining the document is what would
  // rebuild the popup.
  const ClipID clip = host->addClip();
  ASSERT_FALSE(host->creationError(clip));
  const auto params = host->parameters(clip);
  ASSERT_EQ(5u, params.size());

  const HostParameter& brightness = params[0];
  EXPECT_EQ(1u, brightness.id);
  EXPECT_EQ("Brightness", brightness.name);
  EXPECT_EQ(ParameterKind::FloatSlider, brightness.kind);
  EXPECT_EQ(ParameterValue(1.0), brightness.defaultValue);
  // The accepted range and the slider's range are separate: the slider ends at 10, yet a value
  // such as 12.345 lies within the limit of 100.
  EXPECT_EQ(0.0, brightness.minimum);
  EXPECT_EQ(100.0, brightness.maximum);
  EXPECT_EQ(0.0, brightness.sliderMinimum);
  EXPECT_EQ(10.0, brightness.sliderMaximum);
  EXPECT_EQ(0.1, brightness.delta);
  EXPECT_EQ(2u, brightness.flags);

  const HostParameter& generation = params[1];
  EXPECT_EQ(2u, generation.id);
  EXPECT_EQ("Generation", generation.name);
  EXPECT_EQ(ParameterKind::IntSlider, generation.kind);
  EXPECT_EQ(ParameterValue(int32_t{0}), generation.defaultValue);
  EXPECT_EQ(0.0, generation.minimum);
  EXPECT_EQ(1000000.0, generation.maximum);
  EXPECT_EQ(100.0, generation.sliderMaximum);
  EXPECT_EQ(1.0, generation.delta);
  EXPECT_EQ(2u, generation.flags);

  // The two string parameters share kind, default and flags, so they are checked together. An id
  // is its index plus one, which makes these ids 3 and 4.
  for (size_t i : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(params[i].name);
    EXPECT_EQ(ParameterKind::String, params[i].kind);
    EXPECT_EQ(ParameterValue(std::string()), params[i].defaultValue);
    EXPECT_EQ(2u, params[i].flags);
  }
  EXPECT_EQ(3u, params[2].id);
  EXPECT_EQ("AE Comp", params[2].name);
  EXPECT_EQ(4u, params[3].id);
  EXPECT_EQ("AE Project", params[3].name);

  // A new instance's popup: "Choose a comp" alone, selected.
  const HostParameter& popup = params[4];
  EXPECT_EQ(5u, popup.id);
  EXPECT_EQ("Comp", popup.name);
  EXPECT_EQ(ParameterKind::PopupMenu, popup.kind);
  EXPECT_EQ((std::vector<std::string>{"Choose a comp"}), popup.entries);
  // This is the current value, not the default: entry 0, the single entry in the list.
  EXPECT_EQ(ParameterValue(int32_t{0}), popup.value);
  EXPECT_EQ(0u, popup.flags);
}

TEST_F(InstanceTest, ParameterCreationStopsAtTheFirstRefusal) {
  // Each row refuses one id. Ids 3, 4 and 5 give the same message, so the text alone doesn't tell
  // which was refused; the number of parameters left behind does.
  const struct {
    uint32_t refused;
    const char* message;
  } rows[] = {
      {1, "Unable to add brightness slider"},    {2, "Unable to add generation slider"},
      {3, "Unable to add AE source parameters"}, {4, "Unable to add AE source parameters"},
      {5, "Unable to add AE source parameters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refused);
    // A host of its own for each row keeps one refusal, and the parameters made before it, from
    // reaching the next row.
    HostModel refusing(factory());
    refusing.refuseParameterCreation(row.refused);
    const ClipID clip = refusing.addClip();
    const auto error = refusing.creationError(clip);
    ASSERT_TRUE(error);
    EXPECT_EQ("FxPlugErrorDomain", error->domain);
    EXPECT_EQ(5, error->code);
    EXPECT_EQ(row.message, error->message);
    // Those before the refused one stay; none after it was attempted.
    const auto params = refusing.parameters(clip);
    // With id 3 refused, two parameters remain, with ids 1 and 2.
    ASSERT_EQ(row.refused - 1, params.size());
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(i + 1, params[i].id);
  }
}

TEST_F(InstanceTest, NoCreationAPI) {
  host->withholdProtocol(FxParameterCreationAPI_v5::kProtocolName);
  const ClipID clip = host->addClip();
  const auto error = host->creationError(clip);
  ASSERT_TRUE(error);
  EXPECT_EQ("FxPlugErrorDomain", error->domain);
  // A missing creation API has its own code, 14, apart from the 5 given when the host refuses a
  // parameter.
  EXPECT_EQ(14, error->code);
  EXPECT_EQ("Unable to obtain an FxPlug API Object", error->message);
  EXPECT_TRUE(host->parameters(clip).empty());

  // Without somewhere to put the error: NO, and nothing is written anywhere.
  bool answer = true;
  // The instance still exists after its creation error, so it can be called again. `answer` starts
  // as true so that the false can come from nothing but this call.
  host->runOnHostThread([&] { answer = instance(clip)->addParametersWithError(nullptr); });
  EXPECT_FALSE(answer);
}

TEST_F(InstanceTest, ANewInstanceStartsEmpty) {
  // Fresh from init, before the host has added it to a document (which builds its menu).
  const ClipID clip = host->addClip();
  // A second instance on the clip's API manager. The one the host made has already joined the
  // document, so its menu state would no longer be the initial one.
  const auto e = TarvelFCPPlugIn::initWithAPIManager(host->apiManager(clip));
  EXPECT_NE(nullptr, e->apiManager());
  EXPECT_FALSE(e->bumperStarted());
  EXPECT_FALSE(e->frameKey());
  EXPECT_EQ(nullptr, e->framePixels());
  EXPECT_EQ(0, e->frameW());
  // Absent, not empty: the watch has no comp until a render state is asked for, after which an
  // unchosen comp reads as an empty string.
  EXPECT_FALSE(e->watchComp());
  EXPECT_FALSE(e->watchProject());
  EXPECT_EQ(nullptr, e->watchTimer());
  EXPECT_EQ(0u, e->seenSession());
  EXPECT_EQ(0, e->targetGen());
  EXPECT_FALSE(e->appliedComp());
  EXPECT_FALSE(e->aeComps());
  EXPECT_FALSE(e->compChoices());
  EXPECT_FALSE(e->choicesDirty());
  EXPECT_FALSE(e->sendRequested());
  EXPECT_EQ(nullptr, e->sendWriter());
  // The unset duration is an invalid time, which can't be mistaken for a real duration of zero.
  EXPECT_FALSE(CMTIME_IS_VALID(e->sendFrameDuration()));
  EXPECT_FALSE(e->pendingLinkComp());
  EXPECT_FALSE(e->sendStatus());
  EXPECT_EQ(0u, e->retrySalt());
  EXPECT_EQ(0, e->loggedWide());
  EXPECT_EQ(0.0, e->fxDurSeconds());
}

TEST_F(InstanceTest, AccessorsKeepAbsentApartFromEmpty) {
  using Access = TarvelFCPPlugInTestAccess;
  auto e = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  // An empty string must survive as a value. Code that tested for emptiness instead of presence
  // would merge this case with the nullopt below.
  Access::setAppliedComp(*e, std::string());
  EXPECT_TRUE(e->appliedComp().has_value());
  EXPECT_EQ("", *e->appliedComp());
  Access::setAppliedComp(*e, std::nullopt);
  EXPECT_FALSE(e->appliedComp().has_value());
  // This is 10.01 seconds. Value and timescale are compared one by one, so an equal but reduced
  // time such as 1001/100 would fail.
  Access::setSendRangeDuration(*e, CMTimeMake(300300, 30000));
  EXPECT_EQ(300300, e->sendRangeDuration().value);
  EXPECT_EQ(30000, e->sendRangeDuration().timescale);
  // Two comps may share a name, and the list must keep both entries.
  Access::setAeComps(*e, std::vector<std::string>{"Intro", "Intro"});
  EXPECT_EQ(2u, e->aeComps()->size());
}

TEST_F(InstanceTest, InitAndTeardownOfAnInstanceThatNeverRendered) {
  const ClipID clip = host->addClip();
  // Keep just the address as text. Holding the instance itself could delay its teardown past
  // `removeClip`, and the dealloc line would be missing.
  const std::string inst = address(instance(clip).get());
  host->removeClip(clip);
  const auto lines = log.lines();
  std::vector<std::string> aboutIt;
  for (const auto& line : lines) {
    if (line.find(inst) != std::string::npos) aboutIt.push_back(line);
  }
  // Joining the document builds the menu (no After Effects here: "Choose a comp" and Send).
  EXPECT_EQ((std::vector<std::string>{"TARVELFCP init inst=" + inst,
                                      "TARVELFCP added inst=" + inst + " comp=",
                                      "TARVELFCP choices inst=" + inst + " count=2 err=(null)",
                                      "TARVELFCP dealloc inst=" + inst}),
            aboutIt);
  // Nothing else was said but that its watch started: no state, no render.
  EXPECT_EQ(5u, lines.size());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch started").size());
}

TEST_F(InstanceTest, TeardownCancelsTheWatchTimerAndFreesTheFrame) {
  auto effect = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  auto timer = Dispatch::TimerSource::make(Dispatch::Queue::make("tarvel.fcp.watch"));
  // The first firing is an hour away, so the timer can't go off during the test and teardown is
  // what cancels it.
  timer->setTimer(Dispatch::Clock::now() + std::chrono::hours(1), std::chrono::hours(1),
                  std::chrono::milliseconds(50));
  timer->setEventHandler([] {});
  timer->resume();
  TarvelFCPPlugInTestAccess::setWatchTimer(*effect, timer);
  // A malloc'd frame, as the fetch hands it over, held by the instance alone (the sanitizer
  // build also sees a leak if it stays).
  std::weak_ptr<const TarvelFrame> cached;
  {
    // Four pixels of 16 bytes each, 64 bytes in all. `pixels` takes ownership, then passes it to
    // the frame.
    TarvelPixels pixels(static_cast<float*>(std::malloc(2 * 2 * 16)));
    ASSERT_TRUE(pixels);
    auto frame = std::make_shared<const TarvelFrame>(std::move(pixels), 2, 2);
    cached = frame;
    // Moving the pointer leaves the test with a weak reference alone, so `expired()` below tells
    // whether the instance let go.
    TarvelFCPPlugInTestAccess::cacheFrame(*effect, "Main|/p/a.aep|20/30|7|r12", std::move(frame));
  }
  EXPECT_EQ(2, effect->frameW());
  EXPECT_FALSE(cached.expired());
  // Drops the last reference, which runs the teardown at once. The test's own `timer` handle stays
  // valid for the check that follows.
  effect.reset();
  EXPECT_TRUE(cached.expired()) << "the teardown frees the cached frame";
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP dealloc inst=").size());
}

TEST_F(InstanceTest, StartingTheWatchIsOnceOnly) {
  auto effect = TarvelFCPPlugIn::initWithAPIManager(nullptr);
  std::vector<std::thread> threads;
  // Eight threads race to start the watch. One log line at the end shows that a single call did
  // the work and the others returned without starting another.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { effect->tarvelStartBumper(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(effect->bumperStarted());
  EXPECT_NE(nullptr, effect->watchTimer());
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP watch started").size());
}

}  // namespace
