// An instance joining its document: menu built around the linked comp, watch started.
#include "MenuFixture.h"

#include <tarvel/fxplug/FxHostServiceAPIs.h>

using namespace TarvelHost;

namespace {

using AddedToDocument = MenuTest;
using Names = std::vector<std::string>;

// Joins an instance to a clip and checks what is left behind: the log line, the popup entries, the
// calls made on the host, and the instance's own record of its watch and of After Effects' comps.
// Whatever a test changes in the host or the server it changes before instance(), because the
// results are read as soon as that returns.
TEST_F(AddedToDocument, ALinkedClipGetsItsMenuAndItsWatch) {
  const ClipID clip = addClip(std::string("Main"), "/p/film.aep");
  const auto e = instance(clip);
  const std::string inst = address(e.get());
  EXPECT_EQ((Names{"TARVELFCP added inst=" + inst + " comp=Main"}),
            log.linesStartingWith("TARVELFCP added"));
  // Main is not among After Effects' comps and still stands first.
  EXPECT_EQ((Names{"Main", "Intro", "Titles", "Outro", kSend}), popupEntries(clip));
  EXPECT_EQ(0, popupValue(clip));
  // The whole list is compared, so an extra host call or one outside the undo group fails the
  // test.
  EXPECT_EQ((Names{"startUndoGroup Tarvel Refresh", "setPopupMenuParameter 5", "setFloatValue 1",
                   "endUndoGroup"}),
            recorder(clip)->calls());
  EXPECT_EQ("Tarvel Refresh", host->undoStepNames().back());
  EXPECT_EQ("Main", e->watchComp());
  EXPECT_EQ("/p/film.aep", e->watchProject());
  EXPECT_TRUE(e->bumperStarted());
  EXPECT_FALSE(e->choicesDirty());
  // Main was added to the menu only; this list keeps what After Effects reported.
  EXPECT_EQ((Names{"Intro", "Titles", "Outro"}), e->aeComps());
}

TEST_F(AddedToDocument, AnUnlinkedClip) {
  const ClipID clip = addClip();
  const auto e = instance(clip);
  EXPECT_EQ((Names{"TARVELFCP added inst=" + address(e.get()) + " comp="}),
            log.linesStartingWith("TARVELFCP added"));
  EXPECT_EQ((Names{"Choose a comp", "Intro", "Titles", "Outro", kSend}), popupEntries(clip));
  // The watch holds an empty name, which differs from holding none, as when the retrieval
  // interface is withheld.
  EXPECT_EQ("", e->watchComp());
  EXPECT_EQ("", e->watchProject());
  EXPECT_TRUE(e->bumperStarted());
}

TEST_F(AddedToDocument, WithoutAfterEffectsTheMenuHasNoComps) {
  server->stop();
  const ClipID clip = addClip(std::string("Main"), "/p/film.aep");
  const auto e = instance(clip);
  EXPECT_EQ((Names{"Main", kSend}), popupEntries(clip));
  // No list at all, rather than an empty one. The menu itself was accepted by the host, so it does
  // not count as dirty below.
  EXPECT_FALSE(e->aeComps());
  EXPECT_FALSE(e->aeProject());
  EXPECT_TRUE(e->bumperStarted());
  EXPECT_FALSE(e->choicesDirty());
}

TEST_F(AddedToDocument, ARefusedMenuStaysDirty) {
  host->setPopupEntriesRefused(FxError{FxPlugErrorDomain, 5, "no"});
  const ClipID clip = addClip(std::string("Main"));
  const auto e = instance(clip);
  // The refusal is remembered as a dirty menu, yet it does not hold back the watch.
  EXPECT_TRUE(e->choicesDirty());
  EXPECT_EQ("Main", e->watchComp());
  EXPECT_TRUE(e->bumperStarted());
}

TEST_F(AddedToDocument, WithoutTheRetrievalInterfaceNothingHappens) {
  host->withholdProtocol(FxParameterRetrievalAPI_v6::kProtocolName);
  // Counted before the instance exists, so that an unchanged count proves joining sent After
  // Effects no request.
  const uint64_t requests = server->requestCount();
  const ClipID clip = addClip(std::string("Main"));
  const auto e = instance(clip);
  EXPECT_EQ((Names{"TARVELFCP added inst=" + address(e.get()) + " no get api"}),
            log.linesStartingWith("TARVELFCP added"));
  EXPECT_EQ(requests, server->requestCount());
  // The entry the clip had before joining is still there, since the menu was never rebuilt.
  EXPECT_EQ((Names{"Choose a comp"}), popupEntries(clip));
  EXPECT_TRUE(recorder(clip)->calls().empty());
  EXPECT_FALSE(e->bumperStarted());
  EXPECT_FALSE(e->watchComp());
  EXPECT_FALSE(e->compChoices());
}

}  // namespace
