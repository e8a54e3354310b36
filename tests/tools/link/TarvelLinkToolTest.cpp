// tarvel-link's output contract, run as a program against the stand-in.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/testing/StandinFixture.h>
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class TarvelLinkTool : public StandinTest {
 protected:
  // Runs tarvel-link with `arguments` (already quoted for the shell), the socket from the
  // environment as this process has it.
  ToolRun run(const std::string& arguments) {
    // The scratch file for standard error goes into the socket's directory, which is removed with
    // the fixture.
    return runShell(shellQuoted(programPath("tarvel-link")) + " " + arguments, socketDir_);
  }
};

TEST_F(TarvelLinkTool, CompsPrintsTheDocumentAsReceived) {
  // The expected text comes from the client library in this process, asking the same server the
  // tool will ask. The tool must add nothing, not even a final newline.
  char error[256];
  char* expected = TarvelListCompsJSON(error, sizeof error);
  ASSERT_NE(expected, nullptr) << error;
  const ToolRun r = run("comps");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  std::free(expected);
}

// The document was printed up to its first zero byte, although every byte was received.
TEST_F(TarvelLinkTool, CompsPrintsEveryByteZeroBytesIncluded) {
  const char bytes[] = "{\"comps\":[{\"name\":\"a\0b\"}]}\0after the zero\0";
  // The explicit length keeps the zero bytes, where a plain C string would end after the `a`.
  // Subtracting one drops only the terminator the compiler adds, so the written `\0` at the end
  // stays part of the document.
  const std::string document(bytes, sizeof bytes - 1);
  aeside::Faults faults;
  faults.replyPayload = document;
  server_->setFaults(faults);
  const ToolRun r = run("comps");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, document);
}

TEST_F(TarvelLinkTool, RevisionPrintsSessionAndRevision) {
  const ToolRun r = run("revision Main --project '" + server_->projectPath() + "'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The server lives in this process, so its session and revision can be read directly and
  // compared with what the tool printed.
  EXPECT_EQ(r.out, "session=" + std::to_string(server_->session()) +
                       " revision=" + std::to_string(*server_->revision("Main")) + "\n");
}

TEST_F(TarvelLinkTool, FrameWritesRawBytesAsReceivedAndPreviews) {
  const std::string raw = socketDir_ + "/f.raw";
  const ToolRun r = run("frame 'Lower Third' --time 12/30 --rate 30/1 --out '" + raw + "'");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // "1280x720 status=0 ELAPSED ms" with ELAPSED a decimal number.
  const std::string prefix = "1280x720 status=0 ";
  ASSERT_TRUE(r.out.starts_with(prefix) && r.out.ends_with(" ms\n")) << r.out;
  // The 4 is the length of " ms\n". With an output of "1280x720 status=0 3.5 ms\n", 25 characters
  // less the 18 of the prefix and these 4 leaves the 3 of "3.5".
  const std::string elapsed = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 4);
  EXPECT_EQ(elapsed.find_first_not_of("0123456789."), std::string::npos) << elapsed;
  EXPECT_GT(std::stod(elapsed), 0.0);

  FrameFetchInfo info;
  char error[256];
  float* pixels =
      TarvelFetchFrame("Lower Third", nullptr, 12, 30, 30, 1, &info, error, sizeof error);
  ASSERT_NE(pixels, nullptr) << error;
  const std::string bytes = readFile(raw);
  // Four 32-bit floats make 16 bytes a pixel, 14,745,600 bytes in all. This must stop the test on
  // a mismatch, because the memcmp below reads that many bytes from both buffers.
  ASSERT_EQ(bytes.size(), size_t{1280} * 720 * 16);
  EXPECT_EQ(std::memcmp(bytes.data(), pixels, bytes.size()), 0);
  std::free(pixels);

  // The pictures are checked only by their first four bytes, the PNG and OpenEXR signatures. These
  // runs also leave out --rate, so the tool has to manage without it.
  for (const char* ending : {".png", ".exr"}) {
    const std::string file = socketDir_ + "/f" + ending;
    const ToolRun picture = run("frame 'Lower Third' --time 12/30 --out '" + file + "'");
    EXPECT_EQ(picture.exitCode, 0) << picture.err;
    const std::string head = readFile(file).substr(0, 4);
    EXPECT_EQ(head, std::string(ending) == ".png" ? std::string("\x89PNG")
                                                  : std::string("\x76\x2f\x31\x01"));
  }
}

TEST_F(TarvelLinkTool, FailuresPrintTheReasonAndExitOne) {
  struct Row {
    std::string arguments;
    std::string err;
  };
  // The whole of standard error is compared, so a changed wording or status number fails here. The
  // create row has capitals in its operation id, where the request in the next test, which does
  // get the server's answer, has none.
  const Row rows[] = {
      {"frame Nope --time 0/1", "tarvel-link: composition not found\n"},
      {"revision Nope", "tarvel-link: composition not found (status -2002)\n"},
      {"revision Main --project relative", "tarvel-link: bad project path (status -1)\n"},
      {"create --name C --project /p.aep --source /m.mov --session 1 --operation-id "
       "0123456789ABCDEF0123456789abcdef --size 64x64 --rate 24/1 --duration 1/1",
       "tarvel-link: invalid send request (status -1)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const ToolRun r = run(row.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TarvelLinkTool, AFailedCreateStillPrintsItsReplyText) {
  aeside::Faults faults;
  // The server answers with a failure status and a text. The text belongs on standard output with
  // a newline added, while standard error carries the client's own message for the status.
  faults.status = -2013;
  faults.replyPayload = "project is not open";
  server_->setFaults(faults);
  const ToolRun r = run("create --name C --project '" + server_->projectPath() +
                        "' --source /m.mov --session 1 --operation-id "
                        "0123456789abcdef0123456789abcdef --size 64x64 --rate 24/1 --duration 1/1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "project is not open\n");
  EXPECT_EQ(r.err,
            "tarvel-link: open the linked AEP in After Effects (Source project) (status -2013)\n");
}

TEST_F(TarvelLinkTool, UsageErrorsExitTwo) {
  // In order: no command, no time, a time without its denominator, an unknown command, a picture
  // ending the tool does not write, no composition, and a create with only a name. Exit code 2
  // tells these from requests that failed, which exit with 1.
  for (const char* arguments :
       {"", "frame Main", "frame Main --time 1", "bogus", "frame Main --time 1/24 --out x.jpg",
        "revision", "create --name C"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run(arguments).exitCode, 2);
  }
  const ToolRun help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("example:"), std::string::npos);
}

}  // namespace
