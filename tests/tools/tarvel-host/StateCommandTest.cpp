// tarvel-host state: the render state bytes on standard output, read by an independent
// property list reader (Python's plistlib).
#include <tarvel/testing/StandinFixture.h>
#include "HostToolRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the tool from outside: one test decodes its output with another implementation, the other
// looks at the raw bytes and the log.
class TarvelHostState : public StandinTest {
 protected:
  // The state as plistlib reads it, printed as JSON with sorted keys.
  ToolRun stateAsJson(const std::vector<std::string>& arguments) {
    // Arguments are quoted one by one so that "Lower Third" stays one argument and an empty comp
    // name still arrives as an argument.
    std::string command = shellQuoted(programPath("tarvel-host")) + " state";
    for (const std::string& a : arguments) command += " " + shellQuoted(a);
    // Naming the binary format makes plistlib reject an XML list instead of detecting it. Without
    // pipefail the exit code is python3's, so a failure of the tool itself shows through its error
    // output or through bytes that do not parse.
    command +=
        " | python3 -c 'import json, plistlib, sys; "
        "print(json.dumps(plistlib.loads(sys.stdin.buffer.read(), fmt=plistlib.FMT_BINARY), "
        "sort_keys=True))'";
    return runShell(command, socketDir_);
  }
};

TEST_F(TarvelHostState, WritesTheRenderStateForTheTime) {
  // The comp time is tn/td. In the first row 30/30 - 10/30 gives 20/30; in the second 5/30 lies
  // before 10/30, so the time stops at 0/1. At 30000/1001 the subtraction stays exact, 3003 - 1001
  // = 2002 over 30000. Without the timing API the start of 1/1 is not subtracted: 7/3 passes
  // through and the rate becomes 25/1.
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string json;
  } rows[] = {
      {"comp time is render time minus effect start",
       {"--comp", "Main", "--project", "/p/a.aep", "--time", "30/30", "--effect-start", "10/30",
        "--rate", "30/1"},
       R"({"b": 1.0, "comp": "Main", "fd": 1, "fn": 30, "g": 0, "p": 0, "project": "/p/a.aep", )"
       R"("td": 30, "tn": 20})"},
      {"before the effect start",
       {"--comp", "Main", "--time", "5/30", "--effect-start", "10/30", "--rate", "30/1"},
       R"({"b": 1.0, "comp": "Main", "fd": 1, "fn": 30, "g": 0, "p": 0, "project": "", )"
       R"("td": 1, "tn": 0})"},
      {"default rate and start",
       {"--comp", "Lower Third", "--time", "12/24"},
       R"({"b": 1.0, "comp": "Lower Third", "fd": 1, "fn": 24, "g": 0, "p": 0, "project": "", )"
       R"("td": 24, "tn": 12})"},
      {"a rate of 30000/1001",
       {"--comp", "Main", "--time", "3003/30000", "--effect-start", "1001/30000", "--rate",
        "30000/1001"},
       R"({"b": 1.0, "comp": "Main", "fd": 1001, "fn": 30000, "g": 0, "p": 0, "project": "", )"
       R"("td": 30000, "tn": 2002})"},
      {"a host without the timing API",
       {"--comp", "Main", "--time", "7/3", "--effect-start", "1/1", "--no-timing-api"},
       R"({"b": 1.0, "comp": "Main", "fd": 1, "fn": 25, "g": 0, "p": 0, "project": "", )"
       R"("td": 3, "tn": 7})"},
      {"a Rec. 2020 host, unlinked",
       {"--comp", "", "--time", "0/1", "--rec2020"},
       R"({"b": 1.0, "comp": "", "fd": 1, "fn": 24, "g": 0, "p": 1, "project": "", )"
       R"("td": 1, "tn": 0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ToolRun r = stateAsJson(row.arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Text can be compared exactly because the keys are sorted; the newline is the one print adds.
    EXPECT_EQ(r.out, row.json + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TarvelHostState, BytesAreABinaryPropertyListAndLogLinesGoToStandardError) {
  const ToolRun r =
      runTool("tarvel-host", {"state", "--comp", "Main", "--time", "1/24", "--log"}, socketDir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The eight bytes that open a binary property list. A log line on standard output would come
  // before or between such bytes and spoil the list for a reader.
  EXPECT_TRUE(r.out.starts_with("bplist00")) << r.out;
  // The effect's lines, as they happened: made, timing, state, torn down.
  EXPECT_TRUE(r.err.starts_with("TARVELFCP init inst=0x")) << r.err;
  EXPECT_NE(r.err.find("\nTARVELFCP state inst=0x"), std::string::npos) << r.err;
  // 1/24 is 0.04166..., printed with four decimals as 0.0417; 24/1 is the rate used when none is
  // given.
  EXPECT_NE(r.err.find(" ae=0.0417 fps=24/1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nTARVELFCP dealloc inst=0x"), std::string::npos) << r.err;
}

}  // namespace
