// Both sides of the link against bytes written from the layout tables: every request as the
// client puts it on the socket (seen by the stand-in), every reply as the stand-in answers a
// request made of table bytes, and the records' declared values.
#include "WireBytes.h"

#include <tarvel/aeside/LinkServer.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/TempDir.h>
#include <tarvel/wire/AuthoringRecord.h>
#include <tarvel/wire/LinkWire.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

using wiretest::fieldAt;
using wiretest::recordBytes;
using wiretest::requestBytes;

// Copies the record's memory as it lies, any padding included, so a comparison covers each byte
// and not just the named fields.
std::string bytesOf(const void* record, size_t size) {
  return std::string(static_cast<const char*>(record), size);
}

// Where the first differing byte is, so a failure names the field.
std::string firstDifference(const std::string& got, const std::string& want) {
  // Sizes are settled first because the loop indexes both strings by the length of `got`.
  if (got.size() != want.size()) {
    return "sizes differ: " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return "first difference at offset " + std::to_string(i);
  }
  return "equal";
}

// Compares the description instead of the raw strings, so a failure prints an offset to look up in
// the layout table and not a dump of binary data. As a macro it reports the line of the test that
// used it.
#define EXPECT_SAME_BYTES(got, want) EXPECT_EQ(firstDifference(got, want), "equal")

TEST(WireRecords, DeclaredValuesAreTheTables) {
  const LinkRequestHeader request;
  // With op and payload length 0, only the header's starting values are left after the tag: 2 at
  // offset 4, 1 at 20 and 1 at 32.
  EXPECT_SAME_BYTES(bytesOf(&request, sizeof request), requestBytes(0, 0));

  // The reply record as declared: version 2 and the 1s of the words nobody reads.
  const LinkReplyHeader reply;
  EXPECT_SAME_BYTES(
      bytesOf(&reply, sizeof reply),
      recordBytes(
          112,
          {{4, 4, 2}, {36, 4, 1}, {44, 4, 1}, {56, 4, 1}, {60, 4, 1}, {96, 4, 1}, {100, 4, 1}}));

  // The authoring record's fixed part as declared: pixel aspect 1/1, start 0/1, rate and
  // duration scales 1; the levels block 0, 1, 0, 1.
  const Tarvel::AuthoringWire wire;
  // Starts from plain zeros and not from recordBytes, because this record has no "TRVL" tag: its
  // first 32 bytes hold the operation ID.
  std::string wireWant(72, '\0');
  // Each value is 1, which fits the low byte of a little-endian word, so writing a single char at
  // the offset sets the whole field.
  for (const auto& [offset, value] : {std::pair{40, 1}, {44, 1}, {52, 1}, {60, 1}, {68, 1}}) {
    wireWant[size_t(offset)] = char(value);
  }
  EXPECT_SAME_BYTES(bytesOf(&wire, sizeof wire), wireWant);
  const Tarvel::AuthoringLevels levels;
  // Four doubles make 32 bytes, so a levels struct with narrower members or an extra one is
  // reported as a size difference.
  const double levelsWant[4] = {0, 1, 0, 1};
  EXPECT_SAME_BYTES(bytesOf(&levels, sizeof levels), bytesOf(levelsWant, sizeof levelsWant));
}

// The stand-in on a two-comp project; the client's environment points at it.
class WireAgainstStandin : public ::testing::Test {
 protected:
  // A failed start ends SetUp at the ASSERT, before the environment is changed, and gtest then
  // skips the test body.
  void SetUp() override {
    project_ = dir_.file("project.json");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the server is started on it.
    std::ofstream(project_) << R"({"comps": [
      {"name": "Main", "width": 64, "height": 36, "frameRate": 24, "duration": 2}]})";
    aeside::ServerOptions options;
    options.socketPath = dir_.file("ae.sock");
    options.projectPath = project_;
    // Without shared memory the pixels come back in the reply's payload, which is what the inline
    // frame check reads.
    options.shm = aeside::ShmPolicy::Never;
    std::string error;
    server_ = aeside::LinkServer::start(options, &error);
    ASSERT_TRUE(server_) << error;
    ::setenv("TARVEL_SOCKET", options.socketPath.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARVEL_SOCKET");
    server_.reset();
  }

  // The header bytes and payload of the last request the stand-in received.
  std::pair<std::string, std::string> lastRequest() const {
    // Before any request both strings are empty, and a header check then fails with "sizes differ:
    // 0 and 64".
    const auto request = server_->lastRequest();
    if (!request) return {};
    return {bytesOf(&request->header, sizeof request->header), request->payload};
  }

  // One raw exchange: `request` out, the reply header and `payloadBytes` of payload back.
  std::pair<std::string, std::string> exchange(const std::string& request, size_t payloadBytes) {
    // Goes around the client library: the table bytes are sent unchanged, so a mistake shared by
    // the client and the structs cannot hide here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = server_->socketPath();
    // The extra byte carries the path's terminating zero.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Both strings get their full size up front because receiveAll writes straight into their
    // buffers. The chain below stops at the first step that fails.
    std::string header(112, '\0');
    std::string payload(payloadBytes, '\0');
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    Tarvel::sendAll(fd, request.data(), request.size()) &&
                    Tarvel::receiveAll(fd, header.data(), header.size()) &&
                    Tarvel::receiveAll(fd, payload.data(), payload.size());
    ::close(fd);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pair does not allow. After a failure the caller still gets strings of the expected sizes.
    EXPECT_TRUE(ok) << "exchange failed";
    return {header, payload};
  }

  // Asks the server and not project_, so the tests address the project by the path the server
  // itself reports.
  std::string projectPath() const { return server_->projectPath(); }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the server
  // whose socket and project file lie in it.
  Tarvel::Testing::TempDir dir_{"tarvel-wire"};
  std::string project_;
  std::unique_ptr<aeside::LinkServer> server_;
};

// Each block makes a client call and then reads what the server received. lastRequest has to be
// read before the next call, since it gives the latest request only. The client's results are not
// checked here.
TEST_F(WireAgainstStandin, RequestsAreTheTables) {
  char error[256] = {};
  const std::string project = projectPath();
  // The comp name, a zero byte and the project path, with no zero at the end. The separator is
  // added as a char because a C string literal would end at it.
  const std::string address = std::string("Main") + '\0' + project;
  const uint32_t addressLength = static_cast<uint32_t>(address.size());

  {
    SCOPED_TRACE("comp list: op 1, nothing else");
    std::free(TarvelListCompsJSON(error, sizeof error));
    const auto [header, payload] = lastRequest();
    EXPECT_SAME_BYTES(header, requestBytes(1, 0));
    EXPECT_EQ(payload, "");
  }
  {
    SCOPED_TRACE("revision: op 2 with the comp name, op 4 with its project");
    uint64_t session = 0, revision = 0;
    (void)TarvelFetchRevision("Main", nullptr, &session, &revision, error, sizeof error);
    auto [header, payload] = lastRequest();
    // The length 4 is "Main" without a terminating zero.
    EXPECT_SAME_BYTES(header, requestBytes(2, 4));
    EXPECT_EQ(payload, "Main");
    (void)TarvelFetchRevision("Main", project.c_str(), &session, &revision, error, sizeof error);
    // Assigns the second request over the first pair, which is why header and payload are not
    // const in this block.
    std::tie(header, payload) = lastRequest();
    EXPECT_SAME_BYTES(header, requestBytes(4, addressLength));
    EXPECT_EQ(payload, address);
  }
  {
    SCOPED_TRACE("frame: op 3 or 5, time at 24 and 32, options 5 at 36, rate at 56 and 60");
    // As an unsigned word -7 is 2^64 - 7, so the header must hold F9 followed by seven FF bytes at
    // offset 24.
    const uint64_t timeValue = uint64_t(int64_t{-7});  // negative times go out as they are
    std::free(TarvelFetchFrame("Main", nullptr, -7, 24, 30000, 1001, nullptr, error, sizeof error));
    auto [header, payload] = lastRequest();
    // The listed fields are written over the starting values, so the time scale of 1 at offset 32
    // becomes 24.
    EXPECT_SAME_BYTES(
        header,
        requestBytes(3, 4,
                     {{24, 8, timeValue}, {32, 4, 24}, {36, 4, 5}, {56, 4, 30000}, {60, 4, 1001}}));
    EXPECT_EQ(payload, "Main");
    std::free(
        TarvelFetchFrame("Main", project.c_str(), 12, 24, 24, 1, nullptr, error, sizeof error));
    std::tie(header, payload) = lastRequest();
    EXPECT_SAME_BYTES(
        header, requestBytes(5, addressLength,
                             {{24, 8, 12}, {32, 4, 24}, {36, 4, 5}, {56, 4, 24}, {60, 4, 1}}));
    EXPECT_EQ(payload, address);
  }
  {
    SCOPED_TRACE("create comp: op 6, options 8 at 36, session at 40, the authoring record");
    const char id[] = "0123456789abcdef0123456789abcdef";
    const uint64_t session = server_->session();
    char* reply = nullptr;
    (void)TarvelCreateCompFromFile("New", project.c_str(), "/m.mov", session, id, 1920, 1080, 30000,
                                   1001, 1001, 30000, &reply, error, sizeof error);
    std::free(reply);
    const auto [header, payload] = lastRequest();
    // The call passes size, rate 30000/1001 and duration 1001/30000, which is one frame at that
    // rate. The 1/1 at 40 and the 0/1 at 56 are not arguments: the client has to fill them in.
    std::string record = wiretest::recordBytes(72, {{32, 4, 1920},
                                                    {36, 4, 1080},
                                                    {40, 4, 1},
                                                    {44, 4, 1},
                                                    {48, 4, 30000},
                                                    {52, 4, 1001},
                                                    {56, 4, 0},
                                                    {60, 4, 1},
                                                    {64, 4, 1001},
                                                    {68, 4, 30000}});
    record.replace(0, 32, id, 32);  // recordBytes put its "TRVL" where the ID goes
    // Three strings parted by zero bytes, the last without one. For a project path of P bytes the
    // payload is 72 + 3 + 1 + P + 1 + 6 = 83 + P bytes.
    record += std::string("New") + '\0' + project + '\0' + "/m.mov";
    EXPECT_SAME_BYTES(header, requestBytes(6, static_cast<uint32_t>(record.size()),
                                           {{36, 4, 8}, {40, 8, session}}));
    EXPECT_SAME_BYTES(payload, record);
  }
}

TEST_F(WireAgainstStandin, RepliesAreTheTables) {
  // Taken from the server object directly, so the reply is held against the server's own value.
  // The dereference relies on the project having a comp "Main".
  const auto revision = *server_->revision("Main");
  {
    SCOPED_TRACE("revision reply: status 0 at 8, session at 64, revision at 72, no payload");
    const auto [header, payload] = exchange(requestBytes(2, 4) + "Main", 0);
    EXPECT_EQ(header.substr(0, 4), "TRVL");
    EXPECT_EQ(fieldAt(header, 4, 4), 2u);
    EXPECT_EQ(fieldAt(header, 8, 4), 0u);
    EXPECT_EQ(fieldAt(header, 64, 8), server_->session());
    EXPECT_EQ(fieldAt(header, 72, 8), revision);
    EXPECT_EQ(fieldAt(header, 80, 8), 0u);
  }
  {
    SCOPED_TRACE("frame reply inline: width at 16, height at 20, length at 80, flags 0 at 104");
    // The payload is 64 * 36 pixels of four floats, 16 bytes each: 36864 bytes.
    const auto [header, payload] = exchange(
        requestBytes(3, 4, {{24, 8, 0}, {32, 4, 24}, {36, 4, 5}, {56, 4, 24}, {60, 4, 1}}) + "Main",
        64 * 36 * 16);
    EXPECT_EQ(fieldAt(header, 8, 4), 0u);
    EXPECT_EQ(fieldAt(header, 16, 4), 64u);
    EXPECT_EQ(fieldAt(header, 20, 4), 36u);
    EXPECT_EQ(fieldAt(header, 80, 8), 64u * 36 * 16);
    // Only the bit of value 2 is tested; the other flag bits may have any value.
    EXPECT_EQ(fieldAt(header, 104, 4) & 2, 0u);
  }
  {
    SCOPED_TRACE("a refused request: the server's status at 8, as a signed 32-bit word");
    const auto [header, payload] = exchange(requestBytes(2, 7) + "Nowhere", 0);
    // fieldAt does not extend the sign: a status of -1 would come back as 4294967295. The cast to
    // 32 bits restores the negative number.
    EXPECT_EQ(static_cast<int32_t>(fieldAt(header, 8, 4)), kLinkStatusCompNotFound);
  }
  {
    SCOPED_TRACE("comp list reply: status 0 and the document's length at 80");
    char error[256] = {};
    char* document = TarvelListCompsJSON(error, sizeof error);
    // Stops here on null, since strlen below needs a document. Its length then tells the raw
    // exchange how many payload bytes to read.
    ASSERT_NE(document, nullptr) << error;
    const size_t length = std::strlen(document);
    std::free(document);
    const auto [header, payload] = exchange(requestBytes(1, 0), length);
    EXPECT_EQ(fieldAt(header, 8, 4), 0u);
    EXPECT_EQ(fieldAt(header, 80, 8), length);
    EXPECT_EQ(payload.front(), '{');
  }
}

}  // namespace
