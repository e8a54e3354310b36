/*
 * Checks the rules HostModel keeps towards an effect: creation and teardown, parameter
 * declarations, reads and writes, actions, change callbacks, timing, popups and render states.
 * Tests act on the host from two sides: as user or document through HostModel itself, and as the
 * effect through the API objects of a clip's manager. Writes through the setting API need the host
 * thread or an open action, which is why such calls are wrapped in runOnHostThread or an action.
 * Change callbacks may come after the write has returned, so tests call waitUntilIdle before they
 * count them.
 */
#include "RecordingEffect.h"

#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace TarvelHost;

namespace {

// The bare numbers in these tests are mostly RecordingEffect's parameter IDs: 1 is a float slider
// from 0 to 100 that starts at 1.0, 2 an integer that starts at 0, 3 the string "Label" that
// starts empty, and 5 a popup with the entries Zero, One and Two.
class HostModelTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }

  // Fetches an API object from the test thread. Getting one needs no host thread; writing through
  // it does, unless an action is open.
  template <class API>
  std::shared_ptr<API> api(HostModel& host, ClipID clip) {
    return host.apiManager(clip)->apiForProtocol<API>();
  }
};

TEST_F(HostModelTest, MakesTheInstanceOnTheHostThreadInOrder) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip();
  ASSERT_TRUE(effect);
  // Read without any wait, so addClip must not return before all three calls have finished.
  EXPECT_EQ((std::vector<std::string>{"init", "addParameters", "addedToDocument"}),
            effect->callNames());
  std::thread::id hostThread;
  host.runOnHostThread([&] { hostThread = std::this_thread::get_id(); });
  for (const auto& call : effect->calls()) {
    EXPECT_EQ(hostThread, call.thread) << call.name;
    EXPECT_NE(std::this_thread::get_id(), call.thread) << call.name;
  }
  const auto params = host.parameters(clip);
  ASSERT_EQ(4u, params.size());
  EXPECT_EQ("Amount", params[0].name);
  EXPECT_EQ((std::vector<std::string>{"Zero", "One", "Two"}), params[3].entries);
  EXPECT_FALSE(host.creationError(clip));
}

TEST_F(HostModelTest, SavedParametersComeBackWithoutAddParameters) {
  std::shared_ptr<RecordingEffect> first;
  HostModel host(recordingFactory(&first));
  const ClipID original = host.addClip();
  ASSERT_TRUE(host.userSetValue(original, 2, int32_t{42}));
  ClipSettings settings;
  settings.savedParameters = host.saveParameters(original);

  std::shared_ptr<RecordingEffect> second;
  // A second host with an effect of its own, so the 42 found below can come only from the saved
  // parameters. They also take the place of the declarations, hence no "addParameters" among the
  // calls.
  HostModel reopened(recordingFactory(&second));
  const ClipID clip = reopened.addClip(settings);
  EXPECT_EQ((std::vector<std::string>{"init", "addedToDocument"}), second->callNames());
  EXPECT_EQ(ParameterValue(int32_t{42}), reopened.value(clip, 2));
}

TEST_F(HostModelTest, ParameterCreationRules) {
  HostModel host(recordingFactory());
  // Has to come before addClip, because the effect declares its parameters during that call.
  host.refuseParameterCreation(3);
  const ClipID clip = host.addClip();
  // The refusal of "Label" stops the effect's adds; the two before it stay.
  ASSERT_TRUE(host.creationError(clip));
  EXPECT_EQ(2u, host.parameters(clip).size());

  // Outside addParametersWithError creation is closed, even on the host thread.
  const auto create = api<FxParameterCreationAPI_v5>(host, clip);
  ASSERT_TRUE(create);
  bool added = true;
  // ID 9 is not taken on this clip, so the refusal cannot be blamed on a repeated ID.
  host.runOnHostThread([&] { added = create->addStringParameterWithName("Late", 9, "", 0); });
  EXPECT_FALSE(added);
  EXPECT_FALSE(host.violations().empty());
}

// An effect whose addParametersWithError tries the declarations a host must refuse.
class BadDeclarations final : public FxTileableEffect {
 public:
  explicit BadDeclarations(std::shared_ptr<PROAPIAccessing> api) : api_(std::move(api)) {}
  bool properties(FxProperties*, FxError*) override { return true; }
  bool pluginState(FxPluginStateData*, CMTime, FxQuality, FxError*) override { return false; }
  // Returns true whatever the single answers were, so that the refusals do not turn into a failed
  // creation and the test can read them one by one.
  bool addParametersWithError(FxError*) override {
    auto c = api_->apiForProtocol<FxParameterCreationAPI_v5>();
    // A braced list is evaluated from left to right, so answers[k] belongs to the k-th declaration
    // and "ok" already holds ID 1 when "repeated id" asks for it. In the others, the default 3.0
    // lies outside 0 to 2, the range runs from 5 down to 1, and popup default 2 is past the
    // indexes 0 and 1.
    answers = {
        c->addFloatSliderWithName("ok", 1, 1.0, 0.0, 2.0, 0.0, 2.0, 0.1, 0),
        c->addFloatSliderWithName("repeated id", 1, 1.0, 0.0, 2.0, 0.0, 2.0, 0.1, 0),
        c->addFloatSliderWithName("default outside", 2, 3.0, 0.0, 2.0, 0.0, 2.0, 0.1, 0),
        c->addIntSliderWithName("range reversed", 3, 0, 5, 1, 0, 1, 1, 0),
        c->addPopupMenuWithName("no entries", 4, 0, {}, 0),
        c->addPopupMenuWithName("default past entries", 5, 2, {"a", "b"}, 0),
        c->addStringParameterWithName("string", 6, "x", 2),
    };
    return true;
  }
  std::vector<bool> answers;

 private:
  std::shared_ptr<PROAPIAccessing> api_;
};

TEST_F(HostModelTest, RefusesMalformedDeclarations) {
  std::shared_ptr<BadDeclarations> made;
  // Keeps a typed pointer to the instance the host receives, which is how the test gets at its
  // answers.
  HostModel host([&](std::shared_ptr<PROAPIAccessing> api) {
    made = std::make_shared<BadDeclarations>(std::move(api));
    return made;
  });
  const ClipID clip = host.addClip();
  EXPECT_EQ((std::vector<bool>{true, false, false, false, false, false, true}), made->answers);
  const auto stringParam = host.parameter(clip, 6);
  ASSERT_TRUE(stringParam);
  EXPECT_EQ(2u, stringParam->flags);
  EXPECT_EQ(ParameterValue(std::string("x")), stringParam->value);
}

TEST_F(HostModelTest, ReadsLeaveTheStartingValueWhenTheyFail) {
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip();
  const auto get = api<FxParameterRetrievalAPI_v6>(host, clip);
  // The starting values -7 and 4.5 differ from what the parameters hold (0 and 1.0), so a failed
  // read that wrote something would show.
  int32_t i = -7;
  EXPECT_FALSE(get->getIntValue(&i, 1, kCMTimeZero));   // a float slider
  EXPECT_FALSE(get->getIntValue(&i, 99, kCMTimeZero));  // unknown
  EXPECT_EQ(-7, i);
  double d = 4.5;
  // Parameter 2 is an integer: a float read does not convert it but fails.
  EXPECT_FALSE(get->getFloatValue(&d, 2, kCMTimeZero));
  EXPECT_EQ(4.5, d);
  EXPECT_TRUE(get->getFloatValue(&d, 1, kCMTimeZero));
  EXPECT_EQ(1.0, d);
  std::optional<std::string> s;
  EXPECT_TRUE(get->getStringParameterValue(&s, 3));
  EXPECT_EQ("", s);  // present and empty, not absent
  // With reads made to fail, the optional must stay absent, so that a caller can tell a failed
  // read from an empty string.
  host.setStringReadsFail(true);
  std::optional<std::string> absent;
  EXPECT_FALSE(get->getStringParameterValue(&absent, 3));
  EXPECT_FALSE(absent.has_value());
}

TEST_F(HostModelTest, WritesNeedTheHostThreadOrAnAction) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip();
  const auto set = api<FxParameterSettingAPI_v5>(host, clip);
  const auto action = api<FxCustomParameterActionAPI_v4>(host, clip);

  EXPECT_FALSE(set->setIntValue(5, 2, kCMTimeZero));  // test thread, no action
  EXPECT_EQ(ParameterValue(int32_t{0}), host.value(clip, 2));
  // The refused write is also noted, exactly once, as a violation.
  EXPECT_EQ(1u, host.violations().size());

  // Inside an action, from a thread of the effect's own.
  std::thread own([&] {
    // The action must name the clip's own effect; this is what lets a foreign thread write until
    // endAction.
    action->startAction(effect.get());
    EXPECT_TRUE(set->setIntValue(5, 2, action->currentTime()));
    EXPECT_TRUE(set->setFloatValue(250.0, 1, kCMTimeZero));  // clamped into 0 to 100
    EXPECT_TRUE(set->setStringParameterValue("Main", 3));
    // The entries have indexes 0 to 2, so 3 is the first one beyond. An action lifts the thread
    // rule only: a bad index or type is still refused, and the index is not clamped as the float
    // above is.
    EXPECT_FALSE(set->setIntValue(3, 5, kCMTimeZero));  // popup index beyond its entries
    EXPECT_FALSE(set->setIntValue(3, 1, kCMTimeZero));  // an int into a float slider
    action->endAction(effect.get());
  });
  // Joined first, so that all writes are done and the action is closed before the values are read.
  own.join();
  EXPECT_EQ(ParameterValue(int32_t{5}), host.value(clip, 2));
  EXPECT_EQ(ParameterValue(100.0), host.value(clip, 1));
  EXPECT_EQ(ParameterValue(std::string("Main")), host.value(clip, 3));

  // A host that does not take values: YES, and the read shows the old value.
  host.setWritesIgnored(true);
  bool answer = false;
  host.runOnHostThread([&] { answer = set->setIntValue(9, 2, kCMTimeZero); });
  EXPECT_TRUE(answer);
  EXPECT_EQ(ParameterValue(int32_t{5}), host.value(clip, 2));

  // An action opened for another instance does not open the clip.
  RecordingEffect stranger(nullptr);
  action->startAction(&stranger);
  // Writes are still being ignored here, and an ignored write answers true, so false shows that
  // this one was refused for lack of an action.
  EXPECT_FALSE(set->setIntValue(1, 2, kCMTimeZero));
}

TEST_F(HostModelTest, TheActionHistoryTellsWhenTheLastEndedActionBegan) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip();
  const auto action = api<FxCustomParameterActionAPI_v4>(host, clip);
  EXPECT_EQ(host.actionHistory(clip).ended, 0u);
  EXPECT_FALSE(host.actionHistory(clip).lastEndedBegan);

  // Taken just before the start and again after the last end, so the recorded begin time must fall
  // between the two; steady_clock never runs backwards.
  const auto before = std::chrono::steady_clock::now();
  action->startAction(effect.get());
  action->startAction(effect.get());  // nested: one action
  EXPECT_TRUE(host.actionHistory(clip).open);
  // Closes the inner level only: the action stays open and nothing counts as ended until the
  // matching second call.
  action->endAction(effect.get());
  EXPECT_TRUE(host.actionHistory(clip).open);
  EXPECT_EQ(host.actionHistory(clip).ended, 0u);
  action->endAction(effect.get());
  const auto after = std::chrono::steady_clock::now();

  const ActionHistory history = host.actionHistory(clip);
  EXPECT_FALSE(history.open);
  EXPECT_EQ(history.ended, 1u);
  // Stops the test here if the time is absent, because the next lines dereference it.
  ASSERT_TRUE(history.lastEndedBegan);
  EXPECT_GE(*history.lastEndedBegan, before);
  EXPECT_LE(*history.lastEndedBegan, after);

  // A refused start (another instance's) leaves the history alone.
  RecordingEffect stranger(nullptr);
  action->startAction(&stranger);
  EXPECT_FALSE(host.actionHistory(clip).open);
  EXPECT_EQ(host.actionHistory(clip).ended, 1u);
}

TEST_F(HostModelTest, ParameterChangedComesAfterTheChangeOnTheHostThreadNeverReentrant) {
  std::shared_ptr<RecordingEffect> effect;
  HostModel host(recordingFactory(&effect));
  const ClipID clip = host.addClip();
  // Inside the popup's change the effect sets the popup back to 0 and writes the counter: both
  // changes must reach it only after this call has returned.
  effect->onParameterChanged = [&](RecordingEffect& self, uint32_t id) {
    if (id != 5) return;
    auto set = self.api()->apiForProtocol<FxParameterSettingAPI_v5>();
    // Starts at -1, so a failed read cannot pass for the popup value 0.
    int32_t popup = -1;
    self.api()->apiForProtocol<FxParameterRetrievalAPI_v6>()->getIntValue(&popup, 5, kCMTimeZero);
    // Setting the popup to 0 brings this handler a second call for ID 5, which ends here.
    if (popup == 0) return;
    EXPECT_TRUE(set->setIntValue(0, 5, kCMTimeZero));
    EXPECT_TRUE(set->setIntValue(77, 2, kCMTimeZero));
  };
  ASSERT_TRUE(host.userSetValue(clip, 5, int32_t{2}));
  // Covers the changes made by the handler as well as the user's own.
  host.waitUntilIdle();

  std::vector<RecordedCall> changes;
  for (const auto& c : effect->calls()) {
    if (c.name == "parameterChanged") changes.push_back(c);
  }
  // One call for each change, in the order of the writes: popup to 2 by the user, then popup to 0
  // and counter to 77 by the handler.
  ASSERT_EQ(3u, changes.size());
  EXPECT_EQ(5u, changes[0].parameterID);
  EXPECT_EQ(2, changes[0].observedInt);  // the new value was in place when the call came
  EXPECT_EQ(5u, changes[1].parameterID);
  EXPECT_EQ(0, changes[1].observedInt);
  EXPECT_EQ(2u, changes[2].parameterID);
  EXPECT_EQ(77, changes[2].observedInt);
  std::thread::id hostThread;
  host.runOnHostThread([&] { hostThread = std::this_thread::get_id(); });
  for (const auto& c : changes) {
    EXPECT_FALSE(c.reentered);
    EXPECT_EQ(hostThread, c.thread);
  }

  // A write that changes nothing is no change.
  const size_t callsBefore = effect->calls().size();
  // Parameter 2 already holds 77 from the handler above, so no further call may be recorded.
  ASSERT_TRUE(host.userSetValue(clip, 2, int32_t{77}));
  host.waitUntilIdle();
  EXPECT_EQ(callsBefore, effect->calls().size());
}

TEST_F(HostModelTest, EveryProtocolCanBeWithheld) {
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip();
  // Fetched once, before anything is withheld, so withholding must also work on a manager that was
  // handed out earlier.
  const auto manager = host.apiManager(clip);
  for (const std::string& name : hostProtocolNames()) {
    SCOPED_TRACE(name);
    EXPECT_NE(nullptr, manager->apiForProtocol(name));
    host.withholdProtocol(name);
    EXPECT_EQ(nullptr, manager->apiForProtocol(name));
    // The other names must still resolve, which shows that withholding one protocol does not take
    // another with it.
    for (const std::string& other : hostProtocolNames()) {
      if (other != name) {
        EXPECT_NE(nullptr, manager->apiForProtocol(other)) << other;
      }
    }
    // Restored before the next round; otherwise the check of the other names would fail from the
    // second protocol on.
    host.withholdProtocol(name, false);
  }
  EXPECT_EQ(nullptr, manager->apiForProtocol("FxSomethingElseAPI"));
  EXPECT_EQ(9u, hostProtocolNames().size());
}

TEST_F(HostModelTest, TimingFollowsTheClip) {
  HostModel host(recordingFactory());
  ClipSettings settings;
  // The clip starts at 10 s and the effect at 11 s. Keeping them apart shows which of the two each
  // timing call counts from.
  settings.timing.timelineStart = CMTimeMake(10, 1);
  settings.timing.duration = CMTimeMake(120, 24);
  settings.timing.effectStart = CMTimeMake(11, 1);
  settings.timing.fpsNumerator = 24000;
  settings.timing.fpsDenominator = 1001;
  const ClipID clip = host.addClip(settings);
  const auto timing = api<FxTimingAPI_v4>(host, clip);
  CMTime t = kCMTimeInvalid;
  timing->inputTime(&t, CMTimeMake(12, 1));
  // 12 - 10 = 2: input time counts from the clip's start. From the effect's start it would be 1.
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(2, 1), t));
  timing->timelineTime(&t, CMTimeMake(2, 1));
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(12, 1), t));
  timing->startTimeOfInputToFilter(&t);
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(10, 1), t));
  timing->startTimeForEffect(&t);
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(11, 1), t));
  timing->durationTimeForEffect(&t);
  // 120/24 is 5 s; CMTimeCompare compares the times, not their timescales.
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(5, 1), t));
  timing->frameDuration(&t);
  // The inverse of the rate 24000/1001. Value and timescale are checked separately, so an equal or
  // rounded time in another timescale would not pass.
  EXPECT_EQ(1001, t.value);
  EXPECT_EQ(24000, t.timescale);
  timing->outPointTimeOfTimelineForEffect(&t);
  // Effect start plus duration, 11 + 5; counted from the clip's start it would be 15.
  EXPECT_EQ(0, CMTimeCompare(CMTimeMake(16, 1), t));
  EXPECT_EQ(24000u, timing->timelineFpsNumeratorForEffect(nullptr));
  EXPECT_EQ(1001u, timing->timelineFpsDenominatorForEffect(nullptr));
}

TEST_F(HostModelTest, PopupEntriesChangeAtRunTime) {
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip();
  const auto dynamic = api<FxDynamicParameterAPI_v3>(host, clip);
  // Selects the last of the three entries, an index that the four-entry list below still has and
  // the one-entry list does not.
  ASSERT_TRUE(host.userSetValue(clip, 5, int32_t{2}));
  // Here an empty answer means success, unlike the bool results of the other parameter calls.
  std::optional<FxError> answer;
  host.runOnHostThread([&] {
    answer = dynamic->setPopupMenuParameter(5, {"A", "B", "C", "D"}, 0);
  });
  EXPECT_FALSE(answer);
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "D"}), host.parameter(clip, 5)->entries);
  EXPECT_EQ(ParameterValue(int32_t{2}), host.value(clip, 5));  // still an entry: kept

  host.runOnHostThread([&] { answer = dynamic->setPopupMenuParameter(5, {"only"}, 0); });
  EXPECT_FALSE(answer);
  EXPECT_EQ(ParameterValue(int32_t{0}), host.value(clip, 5));  // past the entries: the default

  host.runOnHostThread([&] { answer = dynamic->setPopupMenuParameter(2, {"x"}, 0); });
  ASSERT_TRUE(answer);  // not a popup
  EXPECT_EQ(kFxError_InvalidParameter, answer->code);

  host.setPopupEntriesRefused(FxError{FxPlugErrorDomain, 7, "refused by the host"});
  host.runOnHostThread([&] { answer = dynamic->setPopupMenuParameter(5, {"new"}, 0); });
  ASSERT_TRUE(answer);
  EXPECT_EQ("refused by the host", answer->message);
  // A refused change leaves the earlier list in place.
  EXPECT_EQ((std::vector<std::string>{"only"}), host.parameter(clip, 5)->entries);
}

TEST_F(HostModelTest, KeepsRenderStatesUntilAParameterChanges) {
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip();
  std::vector<CMTime> times;
  for (int i = 0; i < 32; ++i) times.push_back(CMTimeMake(i, 25));
  const auto results = host.requestRenderStates(clip, times, 4);
  ASSERT_EQ(times.size(), results.size());
  for (size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(results[i].ok);
    // Byte 1 of the state carries the frame number and byte 0 the value of parameter 2. Finding i
    // at position i shows that the results come back in the order of the requested times.
    EXPECT_EQ(static_cast<uint8_t>(i), (*results[i].state)[1]);
    // Compares the pointers, so the host must have kept the very state it handed out, not an equal
    // one.
    EXPECT_EQ(results[i].state, host.keptRenderState(clip, times[i]));
  }
  ASSERT_TRUE(host.userSetValue(clip, 2, int32_t{3}));
  // Checked without a wait: the kept states must be gone by the time userSetValue returns. The
  // request after it gets a state with the new value 3.
  EXPECT_EQ(nullptr, host.keptRenderState(clip, times[0]));
  EXPECT_EQ(3, (*host.requestRenderState(clip, times[0]).state)[0]);
}

TEST_F(HostModelTest, RemovingAClipTearsTheInstanceDownOnTheHostThread) {
  // No pointer to the effect is taken from the factory, since one held by the test would keep the
  // instance alive past removeClip.
  HostModel host(recordingFactory());
  const ClipID clip = host.addClip();
  std::thread::id hostThread;
  host.runOnHostThread([&] { hostThread = std::this_thread::get_id(); });
  // The count is static and shared with the other tests, so only its growth by one means anything.
  const int before = RecordingEffect::destroyed.load();
  host.removeClip(clip);
  EXPECT_EQ(before + 1, RecordingEffect::destroyed.load());
  EXPECT_EQ(hostThread, RecordingEffect::lastDestroyThread);
  EXPECT_TRUE(host.clips().empty());
  // The ID stays usable as a question after removal: the host answers with null.
  EXPECT_EQ(nullptr, host.effect(clip));
}

TEST_F(HostModelTest, APIsOutlivingTheirHostFailQuietly) {
  std::shared_ptr<PROAPIAccessing> manager;
  std::shared_ptr<FxParameterRetrievalAPI_v6> get;
  {
    // The host dies at the end of this block, while the manager and the retrieval API live on
    // through the shared pointers declared outside it.
    HostModel host(recordingFactory());
    const ClipID clip = host.addClip();
    manager = host.apiManager(clip);
    get = manager->apiForProtocol<FxParameterRetrievalAPI_v6>();
  }
  int32_t v = 11;
  // The read must fail without touching v, just as a failed read does while the host is alive.
  EXPECT_FALSE(get->getIntValue(&v, 2, kCMTimeZero));
  EXPECT_EQ(11, v);
  EXPECT_EQ(nullptr, manager->apiForProtocol<FxTimingAPI_v4>());
}

}  // namespace
