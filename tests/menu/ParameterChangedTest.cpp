// Picks in the "Comp" popup: comps, the Send command, the failure line, unknown menu keys.
#include "MenuFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <algorithm>

using namespace TarvelHost;

namespace {

using ParameterChanged = MenuTest;
using Names = std::vector<std::string>;

constexpr CMTime kChangeTime = {50, 25, kCMTimeFlags_Valid, 0};

TEST_F(ParameterChanged, OnlyPicksOfTheCompPopupCount) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  const Names entries = popupEntries(clip);
  recorder(clip)->clearCalls();
  log.clear();
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamGeneration, int32_t{2}));
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, std::string("/p/other.aep")));
  host->waitUntilIdle();
  // Parameter 5 itself at index 0, the key and the comp as the popup shows them, and
  // parameters the clip does not have.
  onHost([&] {
    FxError error;
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 0u}) {
      EXPECT_TRUE(e->parameterChanged(id, kChangeTime, &error)) << id;
    }
    EXPECT_TRUE(error.domain.empty());
  });
  EXPECT_TRUE(recorder(clip)->calls().empty());
  EXPECT_EQ(entries, popupEntries(clip));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ParameterChanged, AKeyOrCompThePopupDoesNotShowRebuildsIt) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  const double first = brightness(clip);
  const Names unlinked = popupEntries(clip);
  const auto rebuilt = [&] { return log.linesStartingWith("TARVELFCP choices: popup of key"); };

  // The comp typed into the inspector stands first at once.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("Intro")));
  host->waitUntilIdle();
  EXPECT_EQ((Names{"Intro", "Titles", "Outro", kSend}), popupEntries(clip));
  EXPECT_EQ(1u, rebuilt().size());
  const double second = brightness(clip);
  EXPECT_NE(first, second);

  // One of its own earlier keys back (as an undo brings it) with the comp it was built
  // around: the popup shows those entries again, under a fresh key.
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, std::string("")));
  host->waitUntilIdle();
  log.clear();
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, first));
  host->waitUntilIdle();
  EXPECT_EQ(1u, rebuilt().size());
  EXPECT_EQ(unlinked, popupEntries(clip));
  const int64_t key = TarvelMenuKeyFromValue(brightness(clip));
  EXPECT_EQ(key, e->menuKey());
  EXPECT_EQ(unlinked, *TarvelFiledMenu(key));
  EXPECT_NE(TarvelMenuKeyFromValue(first), key);

  // The key in use, and a key another instance filed, are left alone.
  log.clear();
  const int64_t foreign = TarvelFileMenu({"Choose a comp", kSend});
  for (const int64_t carried : {key, foreign}) {
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, TarvelMenuKeyValue(carried)));
    host->waitUntilIdle();
    EXPECT_EQ(carried, TarvelMenuKeyFromValue(brightness(clip)));
  }
  EXPECT_TRUE(rebuilt().empty());
}

TEST_F(ParameterChanged, PickingACompLinksTheClip) {
  serveCompList(R"({"comps":[{"name":"Intro"},{"name":"Titles"}],"project":"/p/film.aep",)"
                R"("session":4})");
  const ClipID clip = addClip();
  const auto e = instance(clip);
  ASSERT_EQ((Names{"Choose a comp", "Intro", "Titles", kSend}), popupEntries(clip));
  pick(clip, 2);
  EXPECT_EQ("Titles", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ("/p/film.aep", stringValue(clip, kTarvelParamAEProject));
  EXPECT_EQ((Names{"Titles", "Intro", kSend}), popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ((Names{"Titles", "Intro", kSend}),
            *TarvelFiledMenu(TarvelMenuKeyFromValue(brightness(clip))));
  EXPECT_EQ("Titles", e->watchComp());
  EXPECT_EQ("/p/film.aep", e->watchProject());
  EXPECT_TRUE(e->bumperStarted());
  EXPECT_EQ((Names{"TARVELFCP comp chosen inst=" + address(e.get()) + " index=2"}),
            log.linesStartingWith("TARVELFCP comp"));
}

TEST_F(ParameterChanged, APickBringsTheGenerationUpToDateAtOnce) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  pick(clip, 2);
  ASSERT_EQ("Titles", stringValue(clip, kTarvelParamAEComp));
  EXPECT_NE(0, e->targetGen());
  EXPECT_EQ(e->targetGen(), generation(clip));
  EXPECT_EQ(e->targetGen(), e->appliedTarget());
  EXPECT_EQ("Titles", e->appliedComp());
  EXPECT_EQ("Titles", e->seenComp());
  EXPECT_EQ(server->session(), e->seenSession());
}

TEST_F(ParameterChanged, APickIsResolvedAgainstTheEntriesTheClipCarries) {
  // Clip A's menu: Choose a comp, Intro, Titles, Outro, Send.
  const ClipID a = addClip();
  const int64_t keyA = TarvelMenuKeyFromValue(brightness(a));
  // Clip B knows another project and shows Intro, Titles, Outro, Send: its list comes afresh,
  // not the one A took a moment ago.
  TarvelForgetLinkAnswersForTesting();
  serveCompList(R"({"comps":[{"name":"Intro"},{"name":"Titles"},{"name":"Outro"}],)"
                R"("project":"/p/b.aep","session":4})");
  const ClipID b = addClip(std::string("Intro"));
  ASSERT_EQ((Names{"Intro", "Titles", "Outro", kSend}), popupEntries(b));
  // B carries A's key (a clip copied from A, say): index 3 is Outro there, Send in B's own.
  ASSERT_TRUE(host->userSetValue(b, kTarvelParamBrightness, TarvelMenuKeyValue(keyA)));
  pick(b, 3);
  EXPECT_EQ("Outro", stringValue(b, kTarvelParamAEComp));
  // Linked with B's own project.
  EXPECT_EQ("/p/b.aep", stringValue(b, kTarvelParamAEProject));
  EXPECT_FALSE(instance(b)->sendRequested());
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP send").empty());
}

TEST_F(ParameterChanged, IndicesOutsideTheCarriedListAreIgnored) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  // A short list filed elsewhere: the clip's own popup has five entries.
  const int64_t shortKey = TarvelFileMenu({"Choose a comp", kSend});
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, TarvelMenuKeyValue(shortKey)));
  host->waitUntilIdle();
  recorder(clip)->clearCalls();
  for (int32_t index : {2, 3, 4}) {
    SCOPED_TRACE(index);
    pick(clip, index);
    EXPECT_EQ(index, popupValue(clip));
    EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
  }
  EXPECT_TRUE(recorder(clip)->calls().empty());
  EXPECT_FALSE(e->sendStatus());
}

TEST_F(ParameterChanged, WithoutAKeyThePickUsesTheInstancesOwnEntries) {
  const ClipID clip = addClip();
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, 1.0));
  pick(clip, 3);
  EXPECT_EQ("Outro", stringValue(clip, kTarvelParamAEComp));
  EXPECT_EQ(projectPath, stringValue(clip, kTarvelParamAEProject));
}

TEST_F(ParameterChanged, AnUnknownKeyIsRefusedAndTheMenuRebuilt) {
  const ClipID clip = addClip(std::string("Titles"));
  const auto e = instance(clip);
  // 12.345 unless this process happens to have filed 12345 already. Keys are filed one after
  // another, so a key whose predecessor is not filed either is not the one the rebuild takes.
  int64_t unknown = 12345;
  while (TarvelFiledMenu(unknown) || TarvelFiledMenu(unknown - 1)) ++unknown;
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, TarvelMenuKeyValue(unknown)));
  host->waitUntilIdle();
  log.clear();
  pick(clip, 2);
  EXPECT_EQ((Names{"TARVELFCP comp choice refused: unknown menu key " + std::to_string(unknown) +
                   " inst=" + address(e.get())}),
            log.linesStartingWith("TARVELFCP comp"));
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ("Titles", stringValue(clip, kTarvelParamAEComp));
  const Names entries{"Titles", "Intro", "Outro", kSend};
  EXPECT_EQ(entries, popupEntries(clip));
  const int64_t key = TarvelMenuKeyFromValue(brightness(clip));
  EXPECT_NE(unknown, key);
  ASSERT_TRUE(TarvelFiledMenu(key));
  EXPECT_EQ(entries, *TarvelFiledMenu(key));
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP choices inst=").size());
}

TEST_F(ParameterChanged, KeysOutsideTheRangeAreUnknownToo) {
  for (double value : {0.5, 100.0, 0.0}) {
    SCOPED_TRACE(value);
    const ClipID clip = addClip();
    ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, value));
    host->waitUntilIdle();
    log.clear();
    pick(clip, 1);
    EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP comp choice refused").size());
    EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
    EXPECT_TRUE(TarvelFiledMenu(TarvelMenuKeyFromValue(brightness(clip))));
  }
}

TEST_F(ParameterChanged, AnUnknownKeyIsRefusedEvenAtTheFirstEntry) {
  // A clip of an earlier run, its popup at the first entry: the host tells of a change of the
  // popup all the same (a document reopened, say). The key is refused before the index counts,
  // so the menu comes back under a key of this run.
  const ClipID clip = addClip();
  const auto e = instance(clip);
  int64_t unknown = 23456;
  while (TarvelFiledMenu(unknown)) ++unknown;
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamBrightness, TarvelMenuKeyValue(unknown)));
  host->waitUntilIdle();
  ASSERT_EQ(0, popupValue(clip));
  log.clear();
  onHost([&] {
    FxError error;
    EXPECT_TRUE(e->parameterChanged(kTarvelParamComp, kChangeTime, &error));
  });
  EXPECT_EQ(1u, log.linesStartingWith("TARVELFCP comp choice refused: unknown menu key").size());
  EXPECT_TRUE(TarvelFiledMenu(TarvelMenuKeyFromValue(brightness(clip))));
}

TEST_F(ParameterChanged, SendWithoutASavedProject) {
  serveCompList(R"({"comps":[{"name":"Intro"}],"session":4})");
  const ClipID clip = addClip();
  const auto e = instance(clip);
  ASSERT_EQ((Names{"Choose a comp", "Intro", kSend}), popupEntries(clip));
  pick(clip, 2);
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ("open and save a project in After Effects", e->sendStatus());
  // The failure marked the menu for a rebuild and queued a bump, which shows it.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    return popupEntries(clip) == Names{"Choose a comp", "Intro",
                                       "Send failed: open and save a project in After Effects",
                                       kSend};
  })) << testing::PrintToString(popupEntries(clip));
  EXPECT_FALSE(e->sendRequested());
  EXPECT_FALSE(host->lastAnalysis(clip));
  EXPECT_EQ((Names{"TARVELFCP send failed: open and save a project in After Effects"}),
            log.linesStartingWith("TARVELFCP send"));
}

TEST_F(ParameterChanged, PickingTheFailureLineDismissesIt) {
  serveCompList(R"({"comps":[{"name":"Intro"}],"session":4})");
  const ClipID clip = addClip();
  const auto e = instance(clip);
  pick(clip, 2);  // Send: no project
  ASSERT_TRUE(e->sendStatus());
  // The menu as the bump rebuilds it.
  onHost([&] { (void)e->tarvelApplyChoicesWithCurrent(std::string()); });
  const Names failed{"Choose a comp", "Intro",
                     "Send failed: open and save a project in After Effects", kSend};
  ASSERT_EQ(failed, popupEntries(clip));
  pick(clip, 2);
  EXPECT_FALSE(e->sendStatus());
  EXPECT_EQ((Names{"Choose a comp", "Intro", kSend}), popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
}

TEST_F(ParameterChanged, CompsNamedLikeTheCommandsRunTheCommands) {
  serveCompList(R"({"comps":[{"name":"Send clip to After Effects"},{"name":"Send failed: x"}],)"
                R"("project":"/p/film.aep","session":4})");
  host->setAnalysisPolicy(AnalysisPolicy::RefuseWithError, "the host says no");
  const ClipID clip = addClip();
  const auto e = instance(clip);
  ASSERT_EQ((Names{"Choose a comp", kSend, "Send failed: x", kSend}), popupEntries(clip));
  pick(clip, 1);
  EXPECT_EQ("the host says no", e->sendStatus());
  EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
  // The failure's bump rebuilds the popup and sets it back to 0; a pick made while it does so
  // would be read as 0. The user picks again once the failure line shows.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
    const Names entries = popupEntries(clip);
    return std::find(entries.begin(), entries.end(), "Send failed: the host says no") !=
           entries.end();
  }));
  pick(clip, 2);
  EXPECT_FALSE(e->sendStatus());
  EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
  EXPECT_TRUE(log.linesStartingWith("TARVELFCP comp chosen").empty());
}

TEST_F(ParameterChanged, WithoutTheParameterInterfacesPicksAreIgnored) {
  for (const char* protocol :
       {FxParameterRetrievalAPI_v6::kProtocolName, FxParameterSettingAPI_v5::kProtocolName}) {
    SCOPED_TRACE(protocol);
    const ClipID clip = addClip();
    host->withholdProtocol(protocol);
    pick(clip, 2);
    host->withholdProtocol(protocol, false);
    EXPECT_EQ(2, popupValue(clip));
    EXPECT_EQ("", stringValue(clip, kTarvelParamAEComp));
  }
}

}  // namespace
