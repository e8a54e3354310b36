// The fault settings that the client's tests rely on do what they say, to the requests they
// name, and the server records the last request as it arrived.
#include "ServerFixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace aeside::test {
namespace {

using ServerFaults = ServerTest;

TEST_F(ServerFaults, ApplyToTheNamedOpForTheNextNRequests) {
  startServer();
  Faults faults;
  faults.op = LinkOp::Revision;
  // The count covers requests of the named op only, as the mixed sequence below shows.
  faults.requests = 2;
  faults.status = kLinkStatusNoAnswerInTime;
  server_->setFaults(faults);
  EXPECT_EQ(compList().header.status, 0) << "another op is left alone";
  EXPECT_EQ(revision("Main").header.status, kLinkStatusNoAnswerInTime);
  // A frame request between the two revision requests neither gets the fault's status nor uses up
  // one of the two.
  EXPECT_EQ(frame("Main", 0, 1).header.status, 0);
  EXPECT_EQ(revision("Main").header.status, kLinkStatusNoAnswerInTime);
  EXPECT_EQ(revision("Main").header.status, 0) << "two requests used it up";
}

TEST_F(ServerFaults, HeaderFaults) {
  startServer();
  Faults faults;
  // No op is named here, and the fault still reaches a Revision request.
  faults.wrongMagic = true;
  faults.requests = 1;
  server_->setFaults(faults);
  std::string error;
  // The raw exchange hands back the reply header as received, so the wrong magic can be looked at.
  auto reply = framing::rawExchange(socketPath_, framing::requestHeader(LinkOp::Revision, 4),
                                    "Main", 0, kReceiveTimeoutSeconds, &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(std::memcmp(reply->header.magic, "XXXX", 4), 0);

  // Cleared first; otherwise wrongMagic would still be set in the second round.
  faults = {};
  faults.wrongVersion = true;
  faults.session = 77;
  faults.revision = 88;
  faults.requests = 1;
  server_->setFaults(faults);
  reply = framing::rawExchange(socketPath_, framing::requestHeader(LinkOp::Revision, 4), "Main", 0,
                               kReceiveTimeoutSeconds, &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->header.version, kLinkVersion + 1);
  EXPECT_EQ(reply->header.session, 77u);
  EXPECT_EQ(reply->header.revision, 88u);
}

TEST_F(ServerFaults, PayloadFaults) {
  startServer();
  server_->setShmPolicy(ShmPolicy::Never);
  // A 64 by 36 frame with four floats, 16 bytes, to the pixel: 36864 bytes.
  const uint64_t bytes = 64 * 36 * 16;

  Faults lie;
  lie.payloadLengthDelta = -1;
  lie.requests = 1;
  server_->setFaults(lie);
  auto reply = frame("Main", 0, 1);
  // Only the announced length is checked here: 36863, one byte less than the frame has.
  EXPECT_EQ(reply.header.payloadLength, bytes - 1);

  Faults cut;
  cut.closeMidPayload = true;
  cut.requests = 1;
  server_->setFaults(cut);
  reply = frame("Main", 0, 1);
  // The header still promises all 36864 bytes, but the connection ends after 18432, and
  // payloadComplete is what tells the two apart.
  EXPECT_EQ(reply.header.payloadLength, bytes);
  EXPECT_EQ(reply.payload.size(), bytes / 2);
  EXPECT_FALSE(reply.payloadComplete);

  Faults text;
  text.status = kLinkStatusOpenSourceProject;
  text.replyPayload = std::string(20, 't');
  text.requests = 1;
  server_->setFaults(text);
  reply = compList();
  EXPECT_EQ(reply.header.status, kLinkStatusOpenSourceProject);
  // The given text replaces the comp list that this request would otherwise return.
  EXPECT_EQ(reply.payload, std::string(20, 't'));

  // The largest list the protocol allows, and one byte more. The server sends both in full, so a
  // client's own limit can be tested on either side.
  for (uint64_t size : {kLinkMaxCompListBytes, kLinkMaxCompListBytes + 1}) {
    SCOPED_TRACE(size);
    Faults padded;
    padded.compListBytes = size;
    padded.requests = 1;
    server_->setFaults(padded);
    reply = compList();
    EXPECT_EQ(reply.header.payloadLength, size);
    EXPECT_EQ(reply.payload.size(), size);
    // The padded reply still begins with the JSON object, so the filling does not come first.
    EXPECT_EQ(reply.payload.front(), '{');
  }
}

TEST_F(ServerFaults, CloseAfterTheRequestAnswersNothing) {
  startServer();
  Faults faults;
  faults.closeAfterRequest = true;
  server_->setFaults(faults);
  std::string error;
  EXPECT_FALSE(framing::rawExchange(socketPath_, framing::requestHeader(LinkOp::ListComps, 0), {},
                                    0, kReceiveTimeoutSeconds, &error));
  EXPECT_EQ(error, "no reply header");
  // The request counts as received although it got no answer.
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(ServerFaults, StopDoesNotWaitForADelayedReply) {
  startServer();
  Faults faults;
  // Far beyond the fault deadline: a stop that waited for it could not be taken for a slow one.
  faults.replyDelay = 4 * Tarvel::Testing::kFaultDeadline;
  server_->setFaults(faults);
  std::thread client([&] {
    std::string error;
    (void)framing::rawExchange(socketPath_, framing::requestHeader(LinkOp::ListComps, 0), {}, 0,
                               kReceiveTimeoutSeconds, &error);
  });
  // stop() may only be called once the server has the request. Earlier, there would be no delayed
  // reply to interrupt.
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return server_->requestCount() == 1; }));
  std::atomic<bool> stopped{false};
  // stop() runs on its own thread so that the test can give up waiting for it at a deadline; a
  // direct call would just take as long as the delay.
  std::thread stopper([&] {
    server_->stop();
    stopped = true;
  });
  EXPECT_TRUE(Tarvel::Testing::waitUntil([&] { return stopped.load(); }))
      << "stop() waits for the reply delay";
  // Reached even when the expectation above fails, since it does not end the test. Destroying a
  // thread that was not joined would terminate the process.
  stopper.join();
  client.join();
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(ServerFaults, TheLastRequestIsRecordedAsItArrived) {
  startServer();
  LinkRequestHeader header = framing::requestHeader(LinkOp::FrameInProject, 0);
  const std::string address = Tarvel::sourceAddress("Main", project_->file().string());
  // The header was made for an empty payload, so the length is filled in once the address is
  // known.
  header.payloadLength = static_cast<uint32_t>(address.size());
  header.timeValue = 12;
  header.timeScale = 24;
  // A rate other than the comp's 24, so the record must hold what the client sent and not a value
  // taken from the comp.
  header.rateNumerator = 30000;
  header.rateDenominator = 1001;
  ASSERT_EQ(exchange(header, address, 0).header.status, 0);
  const auto last = server_->lastRequest();
  ASSERT_TRUE(last);
  // The whole header is compared byte for byte, which covers fields not set here as well.
  EXPECT_EQ(std::memcmp(&last->header, &header, sizeof header), 0);
  EXPECT_EQ(last->payload, address);
}

}  // namespace
}  // namespace aeside::test
