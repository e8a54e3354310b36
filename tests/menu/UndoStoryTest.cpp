// Picks, refreshes and undo, as a user of an editor meets them: undoing every step takes a clip
// back to unlinked with its popup as it was, a restored key never leaves the popup showing other
// entries than a pick resolves against, and an undo never carries a pick out again, whether the
// host keeps the effect's reaction with the user's step (an editor) or makes a step of each write.
#include "MenuFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>
#include <tarvel/testing/WaitUntil.h>

#include <algorithm>

using namespace TarvelHost;

namespace {

using Names = std::vector<std::string>;

class UndoStory : public MenuTest {
 protected:
  // Undoes every step there is, each undo's reaction in before the next.
  void undoAll() {
    for (int i = 0; i < 50 && host->undo(); ++i) host->waitUntilIdle();
    host->waitUntilIdle();
  }
  int32_t indexOf(ClipID clip, const std::string& entry) {
    const Names entries = popupEntries(clip);
    const auto found = std::find(entries.begin(), entries.end(), entry);
    return found == entries.end() ? -1 : int32_t(found - entries.begin());
  }
  // The popup shows what a pick resolves against: the entries filed under the clip's key.
  void expectPopupAgreesWithItsKey(ClipID clip) {
    const int64_t key = TarvelMenuKeyFromValue(brightness(clip));
    const Names shown = popupEntries(clip);
    if (key == kTarvelNoMenuKey) {
      EXPECT_EQ(shown, instance(clip)->compChoices());
    } else {
      ASSERT_TRUE(TarvelFiledMenu(key)) << key;
      EXPECT_EQ(shown, *TarvelFiledMenu(key));
      EXPECT_FALSE(TarvelMenuKeyUsed(key));
    }
  }
};

TEST_F(UndoStory, UndoingEveryStepOfAPickGoesBackToUnlinked) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  const Names first = popupEntries(clip);
  ASSERT_EQ((Names{"Choose a comp", "Intro", "Titles", "Outro", kSend}), first);
  pick(clip, indexOf(clip, "Titles"));
  ASSERT_EQ("Titles", stringValue(clip, kTarvelParamAEComp));
  ASSERT_NE(0, generation(clip));
  // One pick, one step, whatever the effect changed in answer to it.
  const Names steps = host->undoStepNames();
  EXPECT_EQ(1, std::count(steps.begin(), steps.end(), "Comp")) << ::testing::PrintToString(steps);
  log.clear();

  undoAll();
  EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ("", stringValue(clip, kTarvelParamAEProject));
  EXPECT_EQ(0, generation(clip));
  EXPECT_EQ(first, popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  expectPopupAgreesWithItsKey(clip);
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP comp chosen").empty());
  // The undos left no step of the effect's own behind, so everything can be redone.
  EXPECT_TRUE(host->undoStepNames().empty());
  // The watch lets go of the comp.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return e->watchComp() == ""; }));

  // Picking what the popup shows does what it says.
  pick(clip, indexOf(clip, "Outro"));
  EXPECT_EQ("Outro", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ((Names{"Outro", "Intro", "Titles", kSend}), popupEntries(clip));
}

TEST_F(UndoStory, RedoBringsThePickBackAndThePopupWithIt) {
  const ClipID clip = addClip();
  pick(clip, indexOf(clip, "Intro"));
  const Names linked = popupEntries(clip);
  undoAll();
  while (host->redo()) host->waitUntilIdle();
  EXPECT_EQ("Intro", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ(linked, popupEntries(clip));
  expectPopupAgreesWithItsKey(clip);
}

TEST_F(UndoStory, AnUndoneRefreshLeavesAPopupThatDoesWhatItShows) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  // After Effects opens a fourth comp; the refresh rebuilds the popup in a step of its own.
  serveCompList(R"({"comps":[{"name":"Intro"},{"name":"Titles"},{"name":"Outro"},)"
                R"({"name":"Extra"}],"project":")" +
                projectPath + R"(","session":4})");
  e->tarvelRefreshCompList();
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return indexOf(clip, "Extra") == 4; }));
  host->waitUntilIdle();
  ASSERT_EQ("Tarvel Refresh", host->undoStepNames().back());

  ASSERT_TRUE(host->undo());
  host->waitUntilIdle();
  expectPopupAgreesWithItsKey(clip);
  // "Extra" stands where the restored key filed the Send command.
  log.clear();
  pick(clip, indexOf(clip, "Extra"));
  EXPECT_EQ("Extra", stringValue(clip, kTarvelParamAEComp));
  EXPECT_FALSE(e->sendRequested());
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP send").empty());
}

TEST_F(UndoStory, OneStepPerWriteNeverCarriesAPickOutTwice) {
  host->setUndoModel(UndoModel::PerWrite);
  const ClipID clip = addClip();
  pick(clip, indexOf(clip, "Titles"));
  pick(clip, indexOf(clip, "Intro"));
  ASSERT_EQ("Intro", stringValue(clip, kTarvelParamAEComp));
  log.clear();
  // Each undo's rebuild is a step of its own in this model, so the undos never run out; what
  // matters is that no undo brings a pick back to act.
  for (int i = 0; i < 30 && host->undo(); ++i) host->waitUntilIdle();
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP comp chosen").empty())
      << ::testing::PrintToString(log.linesStartingWith("TARVELFCP comp"));
  expectPopupAgreesWithItsKey(clip);
}

TEST_F(UndoStory, APickResolvedAgainstASpentKeyIsRefused) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  const int64_t spent = TarvelMenuKeyFromValue(brightness(clip));
  const int32_t titles = indexOf(clip, "Titles");
  pick(clip, titles);
  ASSERT_TRUE(TarvelMenuKeyUsed(spent));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Outro")));
  host->waitUntilIdle();
  log.clear();
  // A host that brings back the key and the index of the pick in one go, as undoing the
  // popup's reset would, before the effect hears of either.
  onHost([&] {
    const auto set = e->apiManager()->apiForProtocol<FxParameterSettingAPI_v5>();
    ASSERT_TRUE(set->setFloatValue(TarvelMenuKeyValue(spent), kTarvelParamBrightness, kCMTimeZero));
    ASSERT_TRUE(set->setIntValue(titles, kTarvelParamComp, kCMTimeZero));
    FxError error;
    EXPECT_TRUE(e->parameterChanged(kTarvelParamComp, kCMTimeZero, &error));
  });
  EXPECT_EQ((Names{"TARVELFCP comp choice refused: menu key " + std::to_string(spent) +
                   " has acted already inst=" + address(e.get())}),
            log.linesStartingWith("TARVELFCP comp"));
  EXPECT_EQ("Outro", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ("Outro", popupEntries(clip).front());
  expectPopupAgreesWithItsKey(clip);
}

}  // namespace
