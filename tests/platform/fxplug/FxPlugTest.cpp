/*
 * Checks what the FxPlug interfaces do when a plug-in or a host supplies as little as possible.
 * MinimalEffect leaves the calls it does not override to its base classes, so the tests see the
 * default answers, while Broker plays the host and hands out a TimingOnly object by protocol name.
 * The other tests cover error reporting through an optional pointer and the registry that maps
 * class names to factories. That registry is reached through static calls, so a name must still be
 * free when its test registers it.
 */
#include <tarvel/fxplug/FxPlug.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace {

class MinimalEffect final : public FxTileableEffect, public FxAnalyzer {
 public:
  bool properties(FxProperties*, FxError*) override { return true; }
  bool addParametersWithError(FxError*) override { return true; }
  bool pluginState(FxPluginStateData*, CMTime, FxQuality, FxError*) override { return true; }
};

class TimingOnly final : public FxTimingAPI_v4 {
 public:
  void inputTime(CMTime* t, CMTime from) override { *t = from; }
  void timelineTime(CMTime* t, CMTime from) override { *t = from; }
  void startTimeOfInputToFilter(CMTime* t) override { *t = kCMTimeZero; }
  void startTimeForEffect(CMTime* t) override { *t = kCMTimeZero; }
  void durationTimeOfInputToFilter(CMTime* t) override { *t = kCMTimeZero; }
  void durationTimeForEffect(CMTime* t) override { *t = kCMTimeZero; }
  void frameDuration(CMTime* t) override { *t = CMTimeMake(1, 25); }
  void inPointTimeOfTimelineForEffect(CMTime* t) override { *t = kCMTimeZero; }
  void outPointTimeOfTimelineForEffect(CMTime* t) override { *t = kCMTimeZero; }
  uint64_t timelineFpsNumeratorForEffect(const FxTileableEffect*) override { return 25; }
  uint64_t timelineFpsDenominatorForEffect(const FxTileableEffect*) override { return 1; }
};

// A broker that answers a timing object under every name, as a confused host might.
class Broker final : public PROAPIAccessing {
 public:
  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view name) const override {
    if (name == FxTimingAPI_v4::kProtocolName || name == "wrong") return timing_;
    return nullptr;
  }
  using PROAPIAccessing::apiForProtocol;

 private:
  std::shared_ptr<FxHostAPI> timing_ = std::make_shared<TimingOnly>();
};

TEST(FxPlugTest, ApiForProtocolCastsOrAnswersNull) {
  Broker broker;
  const PROAPIAccessing& manager = broker;
  EXPECT_NE(nullptr, manager.apiForProtocol<FxTimingAPI_v4>());
  // The broker returns null for this protocol, and the typed lookup has to pass that null on.
  EXPECT_EQ(nullptr, manager.apiForProtocol<FxUndoAPI>());
  // The object answered under the wrong name is not of the protocol asked for: null, not a
  // mistyped pointer.
  EXPECT_EQ(nullptr,
            std::dynamic_pointer_cast<FxColorGamutAPI_v2>(manager.apiForProtocol("wrong")));
}

TEST(FxPlugTest, CallsAnEffectDoesNotAnswerSayNotImplemented) {
  MinimalEffect effect;
  FxError error;
  EXPECT_FALSE(effect.renderDestinationImage(nullptr, {}, nullptr, kCMTimeZero, &error));
  EXPECT_EQ(FxPlugErrorDomain, error.domain);
  EXPECT_EQ(kFxError_NotImplemented, error.code);
  EXPECT_NE(std::string::npos, error.message.find("renderDestinationImage"));

  FxError untouched;
  EXPECT_FALSE(effect.analyzeFrame(nullptr, kCMTimeZero, nullptr));  // no error pointer: no crash
  CMTimeRange range;
  // This call has an error to fill, one that no earlier call was given, so the code checked next
  // can come from nowhere else.
  EXPECT_FALSE(effect.desiredAnalysisTimeRange(&range, kCMTimeRangeZero, &untouched));
  EXPECT_EQ(kFxError_NotImplemented, untouched.code);
  // Unlike the calls above, an unanswered parameterChanged counts as success, so an effect that
  // ignores parameter edits reports no failure.
  EXPECT_TRUE(effect.parameterChanged(1, kCMTimeZero, nullptr));
}

TEST(FxPlugTest, SetErrorWritesOnlyWhenThereIsSomewhereToWrite) {
  // There is nothing to inspect after this call; it passes by returning.
  FxSetPlugError(nullptr, 5, "ignored");
  FxError error;
  FxSetPlugError(&error, 14, "Unable to obtain an FxPlug API Object");
  EXPECT_EQ("FxPlugErrorDomain", error.domain);
  EXPECT_EQ(14, error.code);
  EXPECT_EQ("Unable to obtain an FxPlug API Object", error.message);
}

TEST(FxPlugTest, PrincipalRegistry) {
  int made = 0;
  const FxEffectFactory factory = [&](std::shared_ptr<PROAPIAccessing>) {
    ++made;
    return std::make_shared<MinimalEffect>();
  };
  EXPECT_TRUE(FxPrincipal::registerEffectClass("RegistryTestEffect", factory));
  // The name is already taken, so even the same factory is refused a second time.
  EXPECT_FALSE(FxPrincipal::registerEffectClass("RegistryTestEffect", factory));
  EXPECT_FALSE(FxPrincipal::registerEffectClass("EmptyFactory", FxEffectFactory{}));
  EXPECT_FALSE(FxPrincipal::effectFactory("Unknown"));
  const FxEffectFactory found = FxPrincipal::effectFactory("RegistryTestEffect");
  ASSERT_TRUE(found);
  EXPECT_NE(nullptr, found(nullptr));
  // Two registrations and a lookup came before, yet the count is 1: an effect is made by calling
  // the found factory, not by storing or finding it.
  EXPECT_EQ(1, made);
  const auto names = FxPrincipal::effectClassNames();
  // Searching the list instead of comparing it whole leaves room for effects registered elsewhere.
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "RegistryTestEffect"));
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "EmptyFactory"));
}

}  // namespace
