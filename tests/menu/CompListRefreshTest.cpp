// The instance's copy of the comp list, refreshed from the After Effects stand-in.
#include "MenuFixture.h"

#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/watch/TarvelRevisionGate.h>

using namespace TarvelHost;

namespace {

using CompListRefresh = MenuTest;
using Names = std::vector<std::string>;

// The first expectations need no refresh call, because the instance has already read the list
// while its clip joined the document.
TEST_F(CompListRefresh, TakesNamesProjectAndSessionFromAfterEffects) {
  const auto e = instance(addClip());
  EXPECT_EQ((Names{"Intro", "Titles", "Outro"}), e->aeComps());
  EXPECT_EQ(projectPath, e->aeProject());
  EXPECT_EQ(server->session(), e->aeSession());
  // The apply that followed in joining the document took the dirty mark away.
  EXPECT_FALSE(e->choicesDirty());

  serveCompList(R"({"comps":[{"name":"Intro"}],"project":"/p/other.aep","session":5})");
  // A refresh replaces names, project and session together and only marks the choices dirty. It
  // does not rebuild the popup itself, which is why the mark is still set afterwards.
  e->tarvelRefreshCompList();
  EXPECT_EQ((Names{"Intro"}), e->aeComps());
  EXPECT_EQ("/p/other.aep", e->aeProject());
  EXPECT_EQ(5u, e->aeSession());
  EXPECT_TRUE(e->choicesDirty());
}

// The mark depends on the names, their order and the project. The session is stored but does not
// count, since it changes nothing the popup shows.
TEST_F(CompListRefresh, WhatMakesTheChoicesDirty) {
  const std::string names = R"("comps":[{"name":"Intro"},{"name":"Titles"},{"name":"Outro"}])";
  const struct {
    const char* what;
    std::string document;
    bool dirty;
  } rows[] = {
      {"a new session alone", "{" + names + R"(,"project":")" + projectPath + R"(","session":9})",
       false},
      {"another project", "{" + names + R"(,"project":"/p/b.aep","session":9})", true},
      {"no project at all", "{" + names + R"(,"session":9})", true},
      {"a comp more",
       R"({"comps":[{"name":"Intro"},{"name":"Titles"},{"name":"Outro"},)"
       R"({"name":"Extra"}],"project":")" +
           projectPath + R"(","session":9})",
       true},
      {"the same names in another order",
       R"({"comps":[{"name":"Titles"},{"name":"Intro"},{"name":"Outro"}],"project":")" +
           projectPath + R"(","session":9})",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto e = instance(addClip());
    ASSERT_FALSE(e->choicesDirty());
    serveCompList(row.document);
    e->tarvelRefreshCompList();
    server->clearFaults();
    // Shows that the reply was really taken. Without it the row expecting no dirty mark would also
    // pass if the request had failed.
    EXPECT_EQ(9u, e->aeSession());
    EXPECT_EQ(row.dirty, e->choicesDirty());
  }
}

// A document without a project leaves an empty string rather than no value, so "read, but no
// project" can be told from "not read yet".
TEST_F(CompListRefresh, AnEmptyProjectIsKeptAsEmpty) {
  serveCompList(R"({"comps":[{"name":"Intro"}],"session":3})");
  const auto e = instance(addClip());
  ASSERT_TRUE(e->aeProject());
  EXPECT_EQ("", *e->aeProject());
  EXPECT_EQ((Names{"Intro"}), e->aeComps());
}

// A refresh that gets no usable document keeps the last good list as it was and does not mark the
// choices dirty. The row that stops the server has to stay last, as nothing here starts it again
// for a later one.
TEST_F(CompListRefresh, WhatChangesNothing) {
  const struct {
    const char* what;
    std::function<void(aeside::LinkServer&)> fault;
  } rows[] = {
      {"a top level that is an array",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         // The object inside the array has fields of the right names, and none of them may be
         // picked up.
         f.replyPayload = R"([{"comps":[],"project":"/x","session":77}])";
         s.setFaults(f);
       }},
      {"no JSON",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         f.replyPayload = R"({"comps":[], "session":77)";
         s.setFaults(f);
       }},
      {"a status of the server",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         f.status = kLinkStatusNoProject;
         s.setFaults(f);
       }},
      {"a reply cut short",
       [](aeside::LinkServer& s) {
         aeside::Faults f;
         f.closeMidPayload = true;
         s.setFaults(f);
       }},
      {"After Effects gone", [](aeside::LinkServer& s) { s.stop(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto e = instance(addClip());
    const uint64_t session = e->aeSession();
    row.fault(*server);
    e->tarvelRefreshCompList();
    EXPECT_EQ((Names{"Intro", "Titles", "Outro"}), e->aeComps());
    EXPECT_EQ(projectPath, e->aeProject());
    EXPECT_EQ(session, e->aeSession());
    EXPECT_FALSE(e->choicesDirty());
    server->clearFaults();
  }
}

// While the process-wide busy deadline lies ahead, a refresh returns without asking After Effects
// and the old list stays.
TEST_F(CompListRefresh, NoRequestWhileAfterEffectsIsHeldForBusy) {
  const auto e = instance(addClip());
  serveCompList(R"({"comps":[],"project":"/p/b.aep","session":4})");
  const double now = TarvelAbsoluteTime();
  // The clock is frozen so that the deadline can be hit exactly: at now the hold has 1.5 seconds
  // to run, at now + 1.5 it is over.
  TarvelSetAbsoluteTimeForTesting(now);
  gTarvelBusyUntil.store(now + 1.5);
  const uint64_t requests = server->requestCount();
  e->tarvelRefreshCompList();
  EXPECT_EQ(requests, server->requestCount());
  EXPECT_EQ(3u, e->aeComps()->size());

  // At the deadline itself the hold is over.
  TarvelSetAbsoluteTimeForTesting(now + 1.5);
  e->tarvelRefreshCompList();
  // Deadline and clock are shared by the whole process, so both are put back or later tests would
  // run with a stopped clock.
  gTarvelBusyUntil.store(0.0);
  TarvelSetAbsoluteTimeForTesting(std::nullopt);
  // One request more in total: the held refresh sent none and the second sent exactly one.
  EXPECT_EQ(requests + 1, server->requestCount());
  EXPECT_EQ(4u, e->aeSession());
  EXPECT_TRUE(e->aeComps()->empty());
}

}  // namespace
