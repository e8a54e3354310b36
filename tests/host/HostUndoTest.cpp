#include "RecordingEffect.h"

#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace TarvelHost;

namespace {

class HostUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSyslogEnabled(false);
    clip = host.addClip();
    set = host.apiManager(clip)->apiForProtocol<FxParameterSettingAPI_v5>();
    undo = host.apiManager(clip)->apiForProtocol<FxUndoAPI>();
    action = host.apiManager(clip)->apiForProtocol<FxCustomParameterActionAPI_v4>();
  }

  // What an effect does on a thread of its own: one action, one undo group, two writes.
  void writeInGroup(const std::string& group, int32_t count, const std::string& label) {
    std::thread own([&] {
      action->startAction(effect.get());
      const bool began = undo->startUndoGroup(group);
      EXPECT_TRUE(set->setIntValue(count, 2, kCMTimeZero));
      EXPECT_TRUE(set->setStringParameterValue(label, 3));
      if (began) undo->endUndoGroup();
      action->endAction(effect.get());
    });
    own.join();
  }

  std::shared_ptr<RecordingEffect> effect;
  HostModel host{recordingFactory(&effect)};
  ClipID clip = 0;
  std::shared_ptr<FxParameterSettingAPI_v5> set;
  std::shared_ptr<FxUndoAPI> undo;
  std::shared_ptr<FxCustomParameterActionAPI_v4> action;
};

TEST_F(HostUndoTest, AGroupIsOneStepThatUndoAndRedoRestoreWhole) {
  ASSERT_TRUE(host.userSetValue(clip, 2, int32_t{4}));
  writeInGroup("Tarvel Refresh", 9, "Main");
  EXPECT_EQ((std::vector<std::string>{"Count", "Tarvel Refresh"}), host.undoStepNames());

  ASSERT_TRUE(host.undo());
  EXPECT_EQ(ParameterValue(int32_t{4}), host.value(clip, 2));
  EXPECT_EQ(ParameterValue(std::string("")), host.value(clip, 3));
  EXPECT_EQ((std::vector<std::string>{"Tarvel Refresh"}), host.redoStepNames());

  ASSERT_TRUE(host.redo());
  EXPECT_EQ(ParameterValue(int32_t{9}), host.value(clip, 2));
  EXPECT_EQ(ParameterValue(std::string("Main")), host.value(clip, 3));

  ASSERT_TRUE(host.undo());
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(ParameterValue(int32_t{0}), host.value(clip, 2));
  EXPECT_FALSE(host.undo());
  // A new change drops what could have been redone.
  ASSERT_TRUE(host.userSetValue(clip, 2, int32_t{1}));
  EXPECT_TRUE(host.redoStepNames().empty());
  EXPECT_FALSE(host.redo());
}

TEST_F(HostUndoTest, UndoAndRedoReachTheEffect) {
  writeInGroup("Tarvel Refresh", 9, "Main");
  host.waitUntilIdle();
  const size_t before = effect->calls().size();
  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  const auto calls = effect->calls();
  ASSERT_EQ(before + 2, calls.size());
  // Restored in reverse order of the changes, each after its value is back.
  EXPECT_EQ(3u, calls[before].parameterID);
  EXPECT_EQ(2u, calls[before + 1].parameterID);
  EXPECT_EQ(0, calls[before + 1].observedInt);
}

TEST_F(HostUndoTest, NestedGroupsMakeOneStepAndEmptyGroupsNone) {
  std::thread own([&] {
    action->startAction(effect.get());
    ASSERT_TRUE(undo->startUndoGroup("Tarvel Send"));
    ASSERT_TRUE(undo->startUndoGroup("Tarvel Refresh"));
    EXPECT_TRUE(set->setIntValue(3, 2, kCMTimeZero));
    undo->endUndoGroup();
    EXPECT_TRUE(set->setIntValue(5, 2, kCMTimeZero));
    undo->endUndoGroup();
    ASSERT_TRUE(undo->startUndoGroup("Nothing"));
    undo->endUndoGroup();
    action->endAction(effect.get());
  });
  own.join();
  EXPECT_EQ((std::vector<std::string>{"Tarvel Send"}), host.undoStepNames());
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(ParameterValue(int32_t{0}), host.value(clip, 2));
}

TEST_F(HostUndoTest, GroupsBelongToTheirThread) {
  // An inspector edit while an effect thread holds a group open stays a step of its own.
  std::promise<void> opened;
  std::promise<void> edited;
  std::thread own([&] {
    action->startAction(effect.get());
    ASSERT_TRUE(undo->startUndoGroup("Tarvel Refresh"));
    opened.set_value();
    edited.get_future().wait();
    EXPECT_TRUE(set->setIntValue(8, 2, kCMTimeZero));
    undo->endUndoGroup();
    action->endAction(effect.get());
  });
  opened.get_future().wait();
  ASSERT_TRUE(host.userSetValue(clip, 3, std::string("Edit")));
  edited.set_value();
  own.join();
  EXPECT_EQ((std::vector<std::string>{"Label", "Tarvel Refresh"}), host.undoStepNames());
}

TEST_F(HostUndoTest, RefusedGroupsAndUnbalancedEnds) {
  host.setUndoGroupsRefused(true);
  EXPECT_FALSE(undo->startUndoGroup("Tarvel Refresh"));
  writeInGroup("Tarvel Refresh", 6, "X");  // the writes still happen, one step each
  EXPECT_EQ((std::vector<std::string>{"Count", "Label"}), host.undoStepNames());
  host.setUndoGroupsRefused(false);
  undo->endUndoGroup();
  EXPECT_FALSE(host.violations().empty());
}

}  // namespace
