// The popup entries handed to the host and filed under menu keys.
#include "MenuFixture.h"

#include <algorithm>

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

using namespace TarvelHost;

namespace {

using ApplyChoices = MenuTest;
using Names = std::vector<std::string>;

// Follows one whole apply: the list is built around the name given, handed to the popup, filed in
// the process's table under the next key, and that key is written to the brightness parameter.
// Joining the document has already applied a menu once, which is why the recorder and the log are
// cleared before the call under test.
TEST_F(ApplyChoices, NewEntriesReachTheHostUnderTheNextKey) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  // The first key of a process is drawn at random, so the expected key can only be stated relative
  // to the one the clip carries now.
  const int64_t before = TarvelMenuKeyFromValue(brightness(clip));
  recorder(clip)->clearCalls();
  log.clear();

  bool ok = false;
  onHost([&] { ok = e->tarvelApplyChoicesWithCurrent(std::string("Titles")); });
  EXPECT_TRUE(ok);
  // With a comp given, the "Choose a comp" placeholder is gone: "Titles" moves to the front, the
  // other comps keep the order of the document, and the Send command closes the list.
  const Names entries{"Titles", "Intro", "Outro", kSend};
  EXPECT_EQ(entries, popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ(entries, e->compChoices());
  const int64_t key = TarvelMenuKeyFromValue(brightness(clip));
  // Keys count up by one and wrap at the end of the range: 5000 is followed by 5001, but 99999 by
  // 1001.
  EXPECT_EQ(before == kTarvelLastMenuKey ? kTarvelFirstMenuKey : before + 1, key);
  // Asserted rather than expected, because the next line dereferences the filed list.
  ASSERT_TRUE(TarvelFiledMenu(key));
  EXPECT_EQ(entries, *TarvelFiledMenu(key));
  // The popup already stood at 0: it is read, not written.
  EXPECT_EQ((Names{"startUndoGroup Tarvel Refresh", "setPopupMenuParameter 5", "setFloatValue 1",
                   "endUndoGroup"}),
            recorder(clip)->calls());
  EXPECT_EQ("Tarvel Refresh", host->undoStepNames().back());
  // The count covers the whole popup, Send command included: three comps and the command make 4.
  EXPECT_EQ((Names{"TARVELFCP choices inst=" + address(e.get()) + " count=4 err=(null)"}),
            log.linesStartingWith("TARVELFCP choices"));
}

// An apply compares the new entries with those it applied last and answers true without any host
// call when they are equal. Otherwise each repeated refresh would leave an undo step and use up a
// key.
TEST_F(ApplyChoices, TheSameEntriesAgainMakeNoHostCall) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  bool first = false;
  // This first apply does change the menu, from "Choose a comp" in front to "Titles" in front, so
  // the second has something to be equal to.
  onHost([&] { first = e->tarvelApplyChoicesWithCurrent(std::string("Titles")); });
  ASSERT_TRUE(first);
  const double key = brightness(clip);
  const auto steps = host->undoStepNames();
  recorder(clip)->clearCalls();
  log.clear();

  bool again = false;
  // The second argument asks for an undo group of the effect's own. Even so none is opened, since
  // the comparison comes before the group.
  onHost([&] { again = e->tarvelApplyChoicesWithCurrent(std::string("Titles"), true); });
  EXPECT_TRUE(again);
  EXPECT_TRUE(recorder(clip)->calls().empty());
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP choices").empty());
  EXPECT_EQ(steps, host->undoStepNames());
  EXPECT_EQ(key, brightness(clip));
  // No key was used up: the next filing takes the one after this clip's.
  EXPECT_EQ(TarvelMenuKeyFromValue(key) + 1, TarvelFileMenu({"x"}));
}

// After new entries an old index would point at some other entry, so the popup is set back to 0,
// where the current comp stands.
TEST_F(ApplyChoices, ThePopupGoesBackToItsFirstEntry) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  // Without the setting interface the effect leaves the pick alone: the popup stays at 2.
  host->withholdProtocol(FxParameterSettingAPI_v5::kProtocolName);
  pick(clip, 2);
  host->withholdProtocol(FxParameterSettingAPI_v5::kProtocolName, false);
  ASSERT_EQ(2, popupValue(clip));
  recorder(clip)->clearCalls();

  // With false as second argument the effect opens no undo group, hence no start or end among the
  // calls below.
  onHost([&] { EXPECT_TRUE(e->tarvelApplyChoicesWithCurrent(std::string("Intro"), false)); });
  EXPECT_EQ((Names{"Intro", "Titles", "Outro", kSend}), popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  // The order is entries, key, then index. The last call appears only because the popup stood at
  // 2; a popup already at 0 gets no setIntValue.
  EXPECT_EQ((Names{"setPopupMenuParameter 5", "setFloatValue 1", "setIntValue 5"}),
            recorder(clip)->calls());
}

// The host's refusal makes the call return false, yet the list is still filed, its key written and
// the instance's own copy replaced. Popup and key therefore differ afterwards: the popup shows the
// old entries while the key leads to the new ones.
TEST_F(ApplyChoices, RefusedEntriesAreFiledAndRecordedAllTheSame) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  const Names shown = popupEntries(clip);
  // The refusal stays in force to the end of the test, so the true returned by the second apply
  // cannot come from a host that has changed its mind.
  host->setPopupEntriesRefused(FxError{FxPlugErrorDomain, 5, "popup refused"});
  log.clear();

  // Starts as true so that the false expected below must have come from the call.
  bool ok = true;
  onHost([&] { ok = e->tarvelApplyChoicesWithCurrent(std::string("Outro")); });
  EXPECT_FALSE(ok);
  const Names entries{"Outro", "Intro", "Titles", kSend};
  EXPECT_EQ(shown, popupEntries(clip));  // the host kept what it had
  EXPECT_EQ(entries, e->compChoices());
  const int64_t key = TarvelMenuKeyFromValue(brightness(clip));
  ASSERT_TRUE(TarvelFiledMenu(key));
  EXPECT_EQ(entries, *TarvelFiledMenu(key));
  EXPECT_EQ((Names{"TARVELFCP choices inst=" + address(e.get()) +
                   " count=4 err=Error Domain=FxPlugErrorDomain Code=5 \"popup refused\""}),
            log.linesStartingWith("TARVELFCP choices"));

  // Recorded as applied: the same entries next time do not ask the host again.
  recorder(clip)->clearCalls();
  onHost([&] { ok = e->tarvelApplyChoicesWithCurrent(std::string("Outro")); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(recorder(clip)->calls().empty());
}

// Both interfaces are needed before anything is touched. If either is missing the apply stops
// early: no host call, no new key, and the instance keeps its entries.
TEST_F(ApplyChoices, WithoutThePopupOrSettingInterfaceNothingChanges) {
  for (const char* protocol :
       {FxDynamicParameterAPI_v3::kProtocolName, FxParameterSettingAPI_v5::kProtocolName}) {
    SCOPED_TRACE(protocol);
    const ClipID clip = addClip();
    const auto e = instance(clip);
    const auto choices = e->compChoices();
    const double key = brightness(clip);
    host->withholdProtocol(protocol);
    recorder(clip)->clearCalls();
    log.clear();
    bool ok = true;
    onHost([&] { ok = e->tarvelApplyChoicesWithCurrent(std::string("Titles")); });
    // Given back before the next round, whose new clip has to build its menu with every interface
    // present.
    host->withholdProtocol(protocol, false);
    EXPECT_FALSE(ok);
    // The line is the same for both rounds, also when it is the setting interface that is
    // withheld.
    EXPECT_EQ((Names{"TARVELFCP choices: no dynamic api"}),
              log.linesStartingWith("TARVELFCP choices"));
    EXPECT_TRUE(recorder(clip)->calls().empty());
    EXPECT_EQ(choices, e->compChoices());
    EXPECT_EQ(key, brightness(clip));
  }
}

// The undo steps a user would see for one apply, depending on who opens a group and whether the
// host accepts it. Without a group only "Brightness" appears: the popup already stands at 0, so
// the key is the one value written, and replacing the entries makes no step of its own.
TEST_F(ApplyChoices, UndoGroups) {
  const struct {
    const char* what;
    bool ownGroup;
    bool callerGroup;
    bool refused;
    Names newSteps;
  } rows[] = {
      {"its own group", true, false, false, {"Tarvel Refresh"}},
      {"inside the caller's group", false, true, false, {"Caller"}},
      {"its own, refused by the host: one step per change", true, false, true, {"Brightness"}},
      {"no group at all", false, false, false, {"Brightness"}},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClipID clip = addClip();
    const auto e = instance(clip);
    // The caller's group straight through the host: only the effect's calls are recorded.
    const auto undo = host->apiManager(clip)->apiForProtocol<FxUndoAPI>();
    host->setUndoGroupsRefused(row.refused);
    // Joining the document may have left steps already, so only those beyond this count belong to
    // the apply.
    const size_t steps = host->undoStepNames().size();
    recorder(clip)->clearCalls();
    // A comp of its own each round, so the entries always change.
    const std::string current = "Comp " + std::to_string(round++);
    onHost([&] {
      // The && keeps startUndoGroup from being called at all in rows without a caller's group, and
      // the result decides whether there is a group to end.
      const bool began = row.callerGroup && undo->startUndoGroup("Caller");
      EXPECT_TRUE(e->tarvelApplyChoicesWithCurrent(current, row.ownGroup));
      if (began) undo->endUndoGroup();
    });
    host->setUndoGroupsRefused(false);
    const auto names = host->undoStepNames();
    ASSERT_GE(names.size(), steps);
    EXPECT_EQ(row.newSteps, Names(names.begin() + steps, names.end()));
    const auto calls = recorder(clip)->calls();
    const bool ended = std::find(calls.begin(), calls.end(), "endUndoGroup") != calls.end();
    // In the refused row the effect asked for a group and did not get one, so an endUndoGroup
    // there would have no start to match.
    EXPECT_EQ(row.ownGroup && !row.refused, ended) << "ended only what opened";
    EXPECT_TRUE(host->violations().empty());
  }
}

// The keys come from one table per process, not per instance: clip B gets the key right after clip
// A's, and both lists can be looked up side by side.
TEST_F(ApplyChoices, InstancesShareOneRunOfKeys) {
  const ClipID a = addClip();
  const ClipID b = addClip(std::string("Intro"));
  const int64_t keyA = TarvelMenuKeyFromValue(brightness(a));
  const int64_t keyB = TarvelMenuKeyFromValue(brightness(b));
  EXPECT_EQ(keyA == kTarvelLastMenuKey ? kTarvelFirstMenuKey : keyA + 1, keyB);
  EXPECT_EQ((Names{"Choose a comp", "Intro", "Titles", "Outro", kSend}), *TarvelFiledMenu(keyA));
  EXPECT_EQ((Names{"Intro", "Titles", "Outro", kSend}), *TarvelFiledMenu(keyB));
}

}  // namespace
