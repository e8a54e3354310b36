// A service that greets the host correctly and then sends a message the host must refuse: the
// host says what it refused in one line, ends the connection, kills and collects the service
// (which does not go by itself), and the call that waited fails; nothing hangs.
#include "ServiceFixture.h"

#include <tarvel/testing/WaitUntil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <regex>
#include <string>
#include <vector>

using namespace TarvelHost;
using ::testing::StartsWith;

namespace {

struct MalformedAnswer {
  const char* kind;    // TARVEL_MALFORMED_ANSWER of tarvel-malformed-service
  const char* reason;  // what the host's refusal says of it
};

void PrintTo(const MalformedAnswer& answer, std::ostream* out) { *out << answer.kind; }

class ServiceRefusal : public ServiceTest, public ::testing::WithParamInterface<MalformedAnswer> {};

TEST_P(ServiceRefusal, TheHostRefusesTheMessageEndsTheServiceAndFailsTheCall) {
  const MalformedAnswer& answer = GetParam();
  EffectServiceOptions options = serviceOptions("tarvel-malformed-service");
  options.environment.push_back(std::string("TARVEL_MALFORMED_ANSWER=") + answer.kind);
  const auto fake = EffectService::create(options);
  HostModel model(fake->factory());
  // The clip's instance is the host's first call, which the fake answers badly.
  auto adding = std::async(std::launch::async, [&] { return model.addClip(); });
  ASSERT_EQ(adding.wait_for(Tarvel::Testing::kFaultDeadline), std::future_status::ready)
      << "the host waits for an answer it refused";
  const ClipID clip = adding.get();
  EXPECT_EQ(model.effect(clip), nullptr);
  EXPECT_TRUE(model.creationError(clip).has_value());

  const std::regex ended(
      "TARVELFCP host: the effect service \\(pid ([0-9]+)\\) ended: the host refused its message "
      "\\((.*)\\); was killed by the host");
  std::vector<std::string> endings;
  ASSERT_TRUE(Tarvel::Testing::waitUntil([&] {
    endings = log.linesStartingWith("TARVELFCP host: the effect service (pid ");
    return !endings.empty();
  }));
  ASSERT_EQ(endings.size(), 1u) << ::testing::PrintToString(endings);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(endings[0], match, ended)) << endings[0];
  const std::string reason = match[2];
  EXPECT_EQ(reason, answer.reason);

  const std::vector<std::string> refusals =
      log.linesStartingWith("TARVELFCP channel: refused a message from ");
  ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(refusals);
  EXPECT_EQ(refusals[0], "TARVELFCP channel: refused a message from the service: " + reason);
  EXPECT_THAT(log.lines(), ::testing::Contains(StartsWith("TARVELFCP host: no effect instance: ")));

  const pid_t pid = pid_t(std::stol(match[1]));
  errno = 0;
  EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "the fake service was not collected";
  EXPECT_EQ(ECHILD, errno);
  const EffectServiceStatus status = fake->status();
  EXPECT_EQ(status.starts, 1u);
  EXPECT_EQ(status.endings, 1u);
  EXPECT_EQ(status.processID, 0);
  EXPECT_FALSE(status.stayedDown);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceRefusal,
    ::testing::Values(
        MalformedAnswer{"truncated", "a message shorter than its header"},
        MalformedAnswer{"unknown-kind", "a message of unknown kind 9"},
        MalformedAnswer{"oversized", "a message larger than the limit"},
        // The host's first call is its call 1; the fake answers call 1001.
        MalformedAnswer{"stray-reply", "an answer to call 1001 that nobody waits for"},
        // A string (type 7) where the answer of CreateInstance has its bool (type 1).
        MalformedAnswer{"wrong-types", "value 1 of CreateInstance has type 7, not 1"},
        MalformedAnswer{"host-call",
                        "a message of kind 2 and CreateInstance that this side does not take"},
        MalformedAnswer{"stray-fd", "the message carries an fd that no tile names"}),
    [](const ::testing::TestParamInfo<MalformedAnswer>& row) {
      std::string name = row.param.kind;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

using ServiceLoss = ServiceTest;

TEST_F(ServiceLoss, WhatALostServiceBeganOnTheHostIsEnded) {
  // The fake begins an undo group and a parameter action of its instance and ends before it
  // ends either: nested in the host's call (served on the host's thread that waits) or from a
  // thread of its own (served on a lane).
  for (const char* how : {"nested", "lane"}) {
    SCOPED_TRACE(how);
    EffectServiceOptions options = serviceOptions("tarvel-malformed-service");
    options.environment.push_back(std::string("TARVEL_FAKE_BEGINS=") + how);
    const auto fake = EffectService::create(options);
    HostModel model(fake->factory());
    const ClipID clip = model.addClip();
    ASSERT_TRUE(Tarvel::Testing::waitUntil([&] { return fake->status().endings == 1; }));
    EXPECT_TRUE(Tarvel::Testing::waitUntil([&] {
      return !model.actionHistory(clip).open && model.openUndoGroups() == 0;
    })) << "action open "
        << model.actionHistory(clip).open << ", undo groups " << model.openUndoGroups();
    EXPECT_EQ(model.actionHistory(clip).ended, 1u);  // it began, and the loss ended it
    EXPECT_THAT(model.violations(), ::testing::IsEmpty());
  }
}

}  // namespace
