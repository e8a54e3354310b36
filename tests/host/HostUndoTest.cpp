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

// A popup pick as the effect handles it: the popup back at its first entry, and a label and a
// count written, from inside parameterChanged on the host thread.
class PickReaction : public HostUndoTest {
 protected:
  void SetUp() override {
    HostUndoTest::SetUp();
    effect->onParameterChanged = [this](RecordingEffect&, uint32_t parameterID) {
      if (parameterID != 5 || !reacting) return;
      int32_t index = 0;
      (void)get()->getIntValue(&index, 5, kCMTimeZero);
      if (index == 0) return;
      EXPECT_TRUE(set->setIntValue(0, 5, kCMTimeZero));
      EXPECT_TRUE(set->setStringParameterValue("Picked " + std::to_string(index), 3));
      EXPECT_TRUE(set->setIntValue(index * 10, 2, kCMTimeZero));
    };
  }
  std::shared_ptr<FxParameterRetrievalAPI_v6> get() {
    return host.apiManager(clip)->apiForProtocol<FxParameterRetrievalAPI_v6>();
  }
  void pick(int32_t index) {
    ASSERT_TRUE(host.userSetValue(clip, 5, index));
    host.waitUntilIdle();
  }
  void expectClip(int32_t popup, const std::string& label, int32_t count) {
    EXPECT_EQ(ParameterValue(popup), host.value(clip, 5));
    EXPECT_EQ(ParameterValue(label), host.value(clip, 3));
    EXPECT_EQ(ParameterValue(count), host.value(clip, 2));
  }
  std::atomic<bool> reacting{true};
};

TEST_F(PickReaction, AnEditorKeepsAPickAndItsReactionAsOneStep) {
  pick(2);
  expectClip(0, "Picked 2", 20);
  // The popup ended where it began, so the step holds the label and the count only.
  EXPECT_EQ((std::vector<std::string>{"Choice"}), host.undoStepNames());

  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  expectClip(0, "", 0);
  EXPECT_TRUE(host.undoStepNames().empty());
  EXPECT_EQ((std::vector<std::string>{"Choice"}), host.redoStepNames());
  ASSERT_TRUE(host.redo());
  host.waitUntilIdle();
  expectClip(0, "Picked 2", 20);

  // A pick whose reaction takes back everything it changed leaves no step.
  reacting = false;
  effect->onParameterChanged = [this](RecordingEffect&, uint32_t parameterID) {
    if (parameterID == 5) {
      EXPECT_TRUE(set->setIntValue(0, 5, kCMTimeZero));
    }
  };
  pick(1);
  EXPECT_EQ((std::vector<std::string>{"Choice"}), host.undoStepNames());
}

TEST_F(PickReaction, OneStepPerWriteKeepsTheReactionsWritesApart) {
  host.setUndoModel(UndoModel::PerWrite);
  pick(2);
  EXPECT_EQ((std::vector<std::string>{"Choice", "Choice", "Label", "Count"}), host.undoStepNames());
  // Undoing the popup's reset replays the pick's index: the reaction runs again.
  ASSERT_TRUE(host.undo());
  ASSERT_TRUE(host.undo());
  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  EXPECT_EQ(ParameterValue(std::string("Picked 2")), host.value(clip, 3));
  EXPECT_TRUE(host.redoStepNames().empty());  // the replay's writes dropped what was undone
}

TEST_F(PickReaction, WhatTheEffectWritesWhileAnUndoReachesItMovesWithTheUndoneStep) {
  // An effect that keeps the count at ten times the label's length, whoever changed the label.
  effect->onParameterChanged = [this](RecordingEffect&, uint32_t parameterID) {
    if (parameterID != 3) return;
    std::optional<std::string> label;
    (void)get()->getStringParameterValue(&label, 3);
    EXPECT_TRUE(set->setIntValue(int32_t(label.value_or("").size()) * 10, 2, kCMTimeZero));
  };
  ASSERT_TRUE(host.userSetValue(clip, 2, int32_t{7}));
  ASSERT_TRUE(host.userSetValue(clip, 3, std::string("abc")));
  host.waitUntilIdle();
  expectClip(0, "abc", 30);
  EXPECT_EQ((std::vector<std::string>{"Count", "Label"}), host.undoStepNames());

  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  // The undo restored 7, the reaction wrote 0: no step of its own, and the redo stays.
  expectClip(0, "", 0);
  EXPECT_EQ((std::vector<std::string>{"Count"}), host.undoStepNames());
  EXPECT_EQ((std::vector<std::string>{"Label"}), host.redoStepNames());
  ASSERT_TRUE(host.redo());
  host.waitUntilIdle();
  expectClip(0, "abc", 30);
  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  expectClip(0, "", 0);
  ASSERT_TRUE(host.undo());
  host.waitUntilIdle();
  EXPECT_EQ(ParameterValue(int32_t{0}), host.value(clip, 2));
  EXPECT_FALSE(host.undo());
}

}  // namespace
