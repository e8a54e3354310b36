// The script of tarvel-host play: one step per line, read and checked whole before any step
// runs. Blank lines and lines beginning with '#' are skipped; words are separated by spaces
// (or tabs), and a double-quoted stretch of a word may hold spaces, with \" and \\ inside.
// The checker follows the clips the script adds and removes, so a step that names a clip the
// script has not made is refused before anything runs. Plain values, main thread only.
#pragma once

#include "HostArguments.h"

#include <tarvel/host/HostModel.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace TarvelHostTool::Play {

// A script that cannot run: "SCRIPT:LINE: REASON" for main, which exits 2.
struct ScriptError {
  std::string message;
};

struct ClipStep {
  std::string name;
  std::optional<std::string> comp;  // set: a clip from a saved document linked to it
  std::string project;
  std::optional<std::string> source;  // the movie or still image its pictures come from
  // Unset: the source file's, else 640x360, 24/1 and 48 frames.
  std::optional<Size> size;
  std::optional<Rate> rate;
  std::optional<std::int64_t> frames;
  std::optional<CMTime> effectStart;  // on the timeline; default: the clip's start (0)
};

struct RemoveStep {
  std::string name;
};

struct SetStep {
  std::string name;
  std::uint32_t id = 0;
  TarvelHost::ParameterValue value;
};

struct PickStep {
  std::string name;
  std::string entry;             // the entry's text, as written
  std::optional<int32_t> index;  // "#K"
};

struct HistoryStep {
  bool redo = false;
};

struct FrontStep {
  TarvelHost::FrontApplication front;
  std::string word;  // host, none or the bundle identifier, for the printed line
};

struct SeekStep {
  std::int64_t frame = 0;
};

struct RenderStep {
  std::string name;
  std::optional<std::int64_t> frame;  // default: the playhead's
  TarvelHost::RenderFormat format = TarvelHost::RenderFormat::RGBA16Float;
  std::uint32_t tiles = 1;
  std::optional<std::string> out;
};

struct WaitStep {
  double seconds = 0;
  std::string word;  // as written, for the printed line
};

struct RunStep {
  std::string command;  // the rest of the line, for /bin/sh -c
};

struct ShowStep {
  std::string name;
};

// "Send clip to After Effects" picked in the clip's popup, then the wait for the Send's end.
struct SendStep {
  std::string name;
  double deadlineSeconds = 0;  // of no progress
};

struct PrimariesStep {
  bool rec2020 = false;
};

struct AnalysisStep {
  TarvelHost::AnalysisPolicy policy = TarvelHost::AnalysisPolicy::Accept;
  std::string text;   // the refusal's description
  std::string words;  // what follows "analysis", for the printed line
};

struct ProtocolStep {
  bool offer = false;
  std::string protocol;
};

// The project's own After Effects stand-in, run by the script.
struct AeStartStep {
  std::string project;
};
struct AeStopStep {};
struct AeEditStep {
  std::string comp;
};

using StepAction =
    std::variant<ClipStep, RemoveStep, SetStep, PickStep, HistoryStep, FrontStep, SeekStep,
                 RenderStep, WaitStep, RunStep, ShowStep, SendStep, PrimariesStep, AnalysisStep,
                 ProtocolStep, AeStartStep, AeStopStep, AeEditStep>;

struct Step {
  int line = 0;
  StepAction action;
};

struct Script {
  std::string name;  // as given on the command line ("-" for standard input)
  std::vector<Step> steps;
};

// The words of one line; empty with `problem` set when a quote is not closed.
std::vector<std::string> splitWords(std::string_view line, std::string* problem);

// Reads and checks the whole script; throws ScriptError at the first line that cannot run.
Script checkScript(const std::string& name, std::string_view text);

}  // namespace TarvelHostTool::Play
