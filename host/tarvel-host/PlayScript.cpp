/*
 * Turns the script text into a list of typed steps and runs none of them. checkScript cuts the
 * text into lines, splitWords cuts a line into words, and checkLine picks the step's own checker
 * by the first word. ClipNames and the standinStarted flag follow the script from line to line, so
 * a step naming a clip not yet added, or already removed, is refused before anything runs.
 * Refusals travel as LineProblem up to checkScript, which puts the script name and line number in
 * front and throws ScriptError.
 */
#include "PlayScript.h"

#include "SendRound.h"

#include <tarvel/host/HostModel.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace TarvelHostTool::Play {
namespace {

using TarvelHost::AnalysisPolicy;
using TarvelHost::FrontApplication;
using TarvelHost::RenderFormat;

// The most that render's --tiles accepts; 256 itself passes.
constexpr std::uint32_t kMaxTiles = 256;

// A refusal of the line being checked.
struct LineProblem {
  // Holds no position; checkScript adds the script name and line number when it catches this.
  std::string reason;
};

// [[noreturn]] lets checkers end in a refusal without a return value and dereference optionals
// right after a failed check was refused.
[[noreturn]] void refuse(std::string reason) { throw LineProblem{std::move(reason)}; }

// '\r' counts as a blank, so a line ending in CR LF leaves no stray character in its last word.
// '\n' is not needed: checkScript cuts the lines there.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Takes the text only when all of it is a number that fits T; empty text, trailing characters and
// overflow all give nullopt.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fixed format knows no exponent: "1e3" is read up to the e and refused for the rest. It would
// still take "inf", "nan" and a minus sign, which seconds() filters out beforehand.
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number of seconds from 0 to a day, `what` naming it in the refusal.
double seconds(const std::string& text, std::string_view what) {
  // all_of is true for an empty text; decimal() is what turns that one down.
  const bool digitsOnly = std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  const auto value = digitsOnly ? decimal(text) : std::nullopt;
  // Written as !(x >= 0) so that a NaN would fail as well. Both ends, 0 and 86400, are accepted.
  if (!value || !(*value >= 0) || *value > 86400) {
    refuse(std::string(what) + " must be a decimal from 0 to 86400: '" + text + "'");
  }
  return *value;
}

// The words after the step's own, as an argv for Arguments.
class WordArgv {
 public:
  // Stores pointers into `words`, which must outlive this object and stay unchanged. The
  // const_cast only fits the argv type; Arguments reads the characters and writes none.
  explicit WordArgv(const std::vector<std::string>& words) {
    for (const std::string& word : words) argv_.push_back(const_cast<char*>(word.c_str()));
    // Ends the array with a null pointer as main's argv does; argc() leaves it out of the count.
    argv_.push_back(nullptr);
  }
  int argc() const { return int(argv_.size()) - 1; }
  char** argv() { return argv_.data(); }

 private:
  std::vector<char*> argv_;
};

// Parses the words from `first` on against `options`; usage errors become the line's problem.
Arguments arguments(const std::vector<std::string>& words, std::size_t first,
                    const std::vector<OptionSpec>& options) {
  // The words keep their places, so `first` = 2 skips the step word and the clip name. `argv` may
  // die on return because Arguments copies what it keeps into strings of its own.
  WordArgv argv(words);
  try {
    // Positional words are let through here, and each caller refuses those it has no use for with
    // its own wording.
    return Arguments(argv.argc(), argv.argv(), int(first), options, true);
  } catch (const UsageError& e) {
    refuse(e.reason);
  }
}

// Runs one of HostArguments' readers; its usage error becomes the line's problem.
template <typename Reader>
auto read(Reader&& reader) {
  // The reader runs inside this try block, so a parse function called outside read() would let its
  // UsageError past checkScript, which catches only LineProblem.
  try {
    return reader();
  } catch (const UsageError& e) {
    refuse(e.reason);
  }
}

// The counts include the step word itself: "set NAME ID VALUE" is 4.
void expectWords(const std::vector<std::string>& words, std::size_t least, std::size_t most,
                 std::string_view shape) {
  if (words.size() < least || words.size() > most) {
    refuse("usage: " + std::string(shape));
  }
}

// Follows the clips through the script.
class ClipNames {
 public:
  void add(const std::string& name) {
    if (name.empty()) refuse("a clip needs a name");
    // insert does not replace, so a second clip of the same name is caught here; after a remove
    // the name is free again.
    if (!names_.insert(name).second) refuse("there is a clip named '" + name + "' already");
  }
  void remove(const std::string& name) {
    // Refuses an unknown name first, so a second remove of the same clip is an error and not a
    // no-op.
    known(name);
    names_.erase(name);
  }
  void known(const std::string& name) const {
    if (names_.count(name) == 0) refuse("no clip named '" + name + "'");
  }

 private:
  std::set<std::string> names_;
};

ClipStep clipStep(const std::vector<std::string>& words, ClipNames& clips) {
  if (words.size() < 2) refuse("usage: clip NAME [--comp C] [--project P] [--size WxH] ...");
  ClipStep step;
  step.name = words[1];
  const Arguments args = arguments(
      words, 2,
      {{"comp"}, {"project"}, {"source"}, {"size"}, {"rate"}, {"frames"}, {"effect-start"}});
  if (!args.positional().empty()) refuse("unexpected word '" + args.positional().front() + "'");
  // Stays unset when --comp is missing, which differs from an empty --comp; the project falls back
  // to an empty text instead.
  step.comp = args.option("comp");
  step.project = args.option("project").value_or("");
  if (!step.comp && args.option("project")) refuse("--project needs --comp");
  step.source = args.option("source");
  if (step.source && step.source->empty()) refuse("--source needs a file");
  if (auto size = args.option("size")) step.size = read([&] { return parseSize(*size, "size"); });
  if (auto rate = args.option("rate")) step.rate = read([&] { return parseRate(*rate, "rate"); });
  if (auto frames = args.option("frames")) {
    step.frames = read([&] {
      // The cap is the smaller of kMaxFrame and the int32 maximum, now 100000000, so the count
      // fits a signed 32-bit value even if kMaxFrame grows.
      return parseCount(
          *frames, "frames", 1,
          std::uint32_t(std::min<std::int64_t>(kMaxFrame, std::numeric_limits<int32_t>::max())));
    });
  }
  if (auto start = args.option("effect-start")) {
    step.effectStart = read([&] { return parseTime(*start, "effect-start"); });
  }
  // The name is registered last, so a bad option on the line is reported before an empty or
  // repeated name.
  clips.add(step.name);
  return step;
}

SendStep sendStep(const std::vector<std::string>& words, const ClipNames& clips) {
  if (words.size() < 2) refuse("usage: send NAME [--deadline SECONDS]");
  // Starts from the default deadline; --deadline replaces it with a value seconds() has held to 0
  // to 86400.
  SendStep step{words[1], kSendDeadlineSeconds};
  clips.known(step.name);
  const Arguments args = arguments(words, 2, {{"deadline"}});
  if (!args.positional().empty()) refuse("unexpected word '" + args.positional().front() + "'");
  if (auto deadline = args.option("deadline"))
    step.deadlineSeconds = seconds(*deadline, "--deadline");
  return step;
}

SetStep setStep(const std::vector<std::string>& words, const ClipNames& clips) {
  expectWords(words, 4, 4, "set NAME ID VALUE");
  SetStep step;
  step.name = words[1];
  clips.known(step.name);
  const auto id = wholeNumber<std::uint32_t>(words[2]);
  if (!id || *id < 1 || *id > 5) refuse("parameter ID must be 1 to 5: '" + words[2] + "'");
  step.id = *id;
  const std::string& value = words[3];
  // The ID decides the type stored in the step: 1 a double, 2 and 5 a 32-bit integer, 3 and 4 the
  // word as it stands, which may be empty.
  switch (step.id) {
    case 1: {
      double number = 0;
      // Uses the general format, so "1e-2" is fine here, unlike in seconds(). from_chars also
      // reads "inf" and "nan", hence the isfinite test.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          !std::isfinite(number)) {
        refuse("parameter 1 takes a number: '" + value + "'");
      }
      step.value = number;
      break;
    }
    case 2:
    case 5: {
      const auto number = wholeNumber<std::int32_t>(value);
      if (!number) {
        refuse("parameter " + std::to_string(step.id) + " takes a whole number: '" + value + "'");
      }
      step.value = *number;
      break;
    }
    default:
      step.value = value;
  }
  return step;
}

PickStep pickStep(const std::vector<std::string>& words, const ClipNames& clips) {
  expectWords(words, 3, 3, "pick NAME ENTRY");
  PickStep step;
  step.name = words[1];
  clips.known(step.name);
  step.entry = words[2];
  // A leading '#' means an index: "#2" sets index 2, while "#" alone and "#-1" are refused. Any
  // other word leaves the index unset, and the entry text is kept in both cases.
  if (step.entry.starts_with('#')) {
    step.index = wholeNumber<std::int32_t>(std::string_view(step.entry).substr(1));
    if (!step.index || *step.index < 0) {
      refuse("#K picks entry K, a whole number from 0: '" + step.entry + "'");
    }
  }
  return step;
}

FrontStep frontStep(const std::vector<std::string>& words) {
  expectWords(words, 2, 2, "front host|none|BUNDLE-ID");
  FrontStep step;
  step.word = words[1];
  // The two keywords match exactly; any other non-empty word is taken as a bundle identifier
  // without a check of its form.
  if (step.word == "host") {
    step.front = FrontApplication::host();
  } else if (step.word == "none") {
    step.front = FrontApplication::noWindow();
  } else if (step.word.empty()) {
    refuse("front needs host, none or a bundle identifier");
  } else {
    step.front = FrontApplication::application(step.word);
  }
  return step;
}

SeekStep seekStep(const std::vector<std::string>& words) {
  expectWords(words, 2, 2, "seek FRAME");
  const auto frame = wholeNumber<std::int64_t>(words[1]);
  // Both 0 and kMaxFrame are accepted; a number too large for 64 bits fails in wholeNumber before
  // the range is looked at.
  if (!frame || *frame < 0 || *frame > kMaxFrame) {
    refuse("FRAME must be a whole number from 0 to " + std::to_string(kMaxFrame) + ": '" +
           words[1] + "'");
  }
  return SeekStep{*frame};
}

RenderFormat renderFormat(const std::string& text) {
  if (text == "rgba32f") return RenderFormat::RGBA32Float;
  if (text == "rgba16f") return RenderFormat::RGBA16Float;
  if (text == "bgra8") return RenderFormat::BGRA8Unorm;
  refuse("--format must be rgba32f, rgba16f or bgra8: '" + text + "'");
}

RenderStep renderStep(const std::vector<std::string>& words, const ClipNames& clips) {
  if (words.size() < 2) {
    refuse("usage: render NAME [FRAME] [--format rgba32f|rgba16f|bgra8] [--tiles N] [--out FILE]");
  }
  RenderStep step;
  step.name = words[1];
  clips.known(step.name);
  const Arguments args = arguments(words, 2, {{"format"}, {"tiles"}, {"out"}});
  // FRAME may stand before or after the options, because Arguments collects positional words
  // wherever they come: "render a --tiles 4 12" is frame 12.
  if (args.positional().size() > 1) refuse("unexpected word '" + args.positional()[1] + "'");
  if (!args.positional().empty()) {
    const std::string& text = args.positional().front();
    const auto frame = wholeNumber<std::int64_t>(text);
    // "-5" gets this far, since a single dash starts no option, and is refused by the sign test.
    if (!frame || *frame < 0 || *frame > kMaxFrame) {
      refuse("FRAME must be a whole number from 0 to " + std::to_string(kMaxFrame) + ": '" + text +
             "'");
    }
    step.frame = *frame;
  }
  if (auto format = args.option("format")) step.format = renderFormat(*format);
  if (auto tiles = args.option("tiles")) {
    step.tiles = read([&] { return parseCount(*tiles, "tiles", 1, kMaxTiles); });
  }
  if (auto out = args.option("out")) {
    // The endings are compared case by case, so ".PNG" is refused.
    if (!out->ends_with(".raw") && !out->ends_with(".exr") && !out->ends_with(".png")) {
      refuse("--out FILE must end in .raw, .exr or .png: '" + *out + "'");
    }
    step.out = *out;
  }
  return step;
}

WaitStep waitStep(const std::vector<std::string>& words) {
  expectWords(words, 2, 2, "wait SECONDS");
  // Keeps the word as written beside the parsed number, so "1.50" is not lost to 1.5.
  return WaitStep{seconds(words[1], "SECONDS"), words[1]};
}

AnalysisStep analysisStep(const std::vector<std::string>& words) {
  if (words.size() < 2) refuse("usage: analysis accept|refuse [TEXT]|refuse-silently");
  AnalysisStep step;
  const std::string& how = words[1];
  // `words` rebuilds the step's text from the split words, without quotes: analysis refuse "no
  // room" ends up as "refuse no room", with "no room" in `text`.
  step.words = how;
  if (how == "accept" || how == "refuse-silently") {
    expectWords(words, 2, 2, "analysis " + how);
    step.policy = how == "accept" ? AnalysisPolicy::Accept : AnalysisPolicy::RefuseWithoutError;
  } else if (how == "refuse") {
    expectWords(words, 2, 3, "analysis refuse [TEXT]");
    step.policy = AnalysisPolicy::RefuseWithError;
    if (words.size() == 3) {
      step.text = words[2];
      step.words += " " + words[2];
    }
  } else {
    refuse("analysis takes accept, refuse [TEXT] or refuse-silently: '" + how + "'");
  }
  return step;
}

ProtocolStep protocolStep(const std::vector<std::string>& words, bool offer) {
  expectWords(words, 2, 2, offer ? "offer PROTOCOL" : "withhold PROTOCOL");
  const auto& names = TarvelHost::hostProtocolNames();
  // Compared exactly with the host's own list, which also fills the refusal, so a protocol added
  // there is accepted here with no change.
  if (std::find(names.begin(), names.end(), words[1]) == names.end()) {
    std::string known;
    for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
    refuse("unknown protocol '" + words[1] + "' (the host's: " + known + ")");
  }
  return ProtocolStep{offer, words[1]};
}

// The rest of the line after its first word, for `run`.
std::string restOfLine(std::string_view line) {
  // Three scans skip the leading blanks, the first word and the gap after it, and a fourth trims
  // the end. "  run echo "a  b" " gives echo "a  b", inner blanks and quotes kept.
  std::size_t at = 0;
  while (at < line.size() && isSpace(line[at])) ++at;
  while (at < line.size() && !isSpace(line[at])) ++at;
  while (at < line.size() && isSpace(line[at])) ++at;
  std::size_t end = line.size();
  while (end > at && isSpace(line[end - 1])) --end;
  return std::string(line.substr(at, end - at));
}

// Needs at least one word, as front() on an empty vector is undefined; checkScript sees to it by
// skipping blank lines. `clips` and `standinStarted` are updated as if the step had run, so the
// lines must be checked in script order, once each.
StepAction checkLine(std::string_view line, const std::vector<std::string>& words, ClipNames& clips,
                     bool& standinStarted) {
  const std::string& word = words.front();
  if (word == "clip") return clipStep(words, clips);
  if (word == "remove") {
    expectWords(words, 2, 2, "remove NAME");
    clips.remove(words[1]);
    return RemoveStep{words[1]};
  }
  if (word == "set") return setStep(words, clips);
  if (word == "pick") return pickStep(words, clips);
  if (word == "undo" || word == "redo") {
    expectWords(words, 1, 1, word);
    return HistoryStep{word == "redo"};
  }
  if (word == "front") return frontStep(words);
  if (word == "seek") return seekStep(words);
  if (word == "render") return renderStep(words, clips);
  if (word == "wait") return waitStep(words);
  if (word == "run") {
    // Reads the raw line, because `words` holds nothing but "run" for this step.
    RunStep step{restOfLine(line)};
    if (step.command.empty()) refuse("usage: run COMMAND...");
    return step;
  }
  if (word == "send") return sendStep(words, clips);
  if (word == "show") {
    expectWords(words, 2, 2, "show NAME");
    clips.known(words[1]);
    return ShowStep{words[1]};
  }
  if (word == "primaries") {
    expectWords(words, 2, 2, "primaries 709|2020");
    if (words[1] != "709" && words[1] != "2020") {
      refuse("primaries must be 709 or 2020: '" + words[1] + "'");
    }
    return PrimariesStep{words[1] == "2020"};
  }
  if (word == "analysis") return analysisStep(words);
  if (word == "withhold" || word == "offer") return protocolStep(words, word == "offer");
  if (word == "ae") {
    // Empty for a bare "ae", which then matches no branch and ends in the usage refusal.
    const std::string how = words.size() > 1 ? words[1] : std::string();
    if (how == "start") {
      expectWords(words, 3, 3, "ae start PROJECT");
      if (standinStarted) refuse("the After Effects stand-in runs already");
      standinStarted = true;
      return AeStartStep{words[2]};
    }
    if (how == "stop") {
      expectWords(words, 2, 2, "ae stop");
      if (!standinStarted) refuse("no After Effects stand-in runs (ae start PROJECT first)");
      standinStarted = false;
      return AeStopStep{};
    }
    if (how == "edit") {
      expectWords(words, 3, 3, "ae edit COMP");
      if (!standinStarted) refuse("no After Effects stand-in runs (ae start PROJECT first)");
      return AeEditStep{words[2]};
    }
    refuse("usage: ae start PROJECT | ae stop | ae edit COMP");
  }
  refuse("unknown step '" + word + "'");
}

}  // namespace

// Splits at blanks outside quotes. An empty result means either a blank line or an unclosed quote;
// only `problem` tells them apart, so a caller passing null cannot.
std::vector<std::string> splitWords(std::string_view line, std::string* problem) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isSpace(line[at])) ++at;
    if (at == line.size()) break;
    std::string word;
    while (at < line.size() && !isSpace(line[at])) {
      // Quotes may open in the middle of a word and do not end it: a"b c"d is the single word ab
      // cd. A backslash out here is an ordinary character.
      if (line[at] != '"') {
        word += line[at++];
        continue;
      }
      ++at;  // the opening quote
      bool closed = false;
      while (at < line.size()) {
        const char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) {
          word += line[at++];
        } else {
          word += c;
        }
      }
      if (!closed) {
        if (problem != nullptr) *problem = "a quote is not closed";
        return {};
      }
    }
    // Reached for "" too, which gives an empty word and so lets a script pass an empty value.
    words.push_back(std::move(word));
  }
  return words;
}

Script checkScript(const std::string& name, std::string_view text) {
  Script script{name, {}};
  ClipNames clips;
  bool standinStarted = false;
  int lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Steps over the newline. After a last line without one, start is size + 1, which ends the
    // loop before another substr.
    start = end + 1;
    // Counted before blank and comment lines are skipped, so the number matches the line in the
    // script's text.
    ++lineNumber;
    std::size_t first = 0;
    while (first < line.size() && isSpace(line[first])) ++first;
    // '#' starts a comment only as the first non-blank character; further on it is plain text,
    // which pick NAME #2 relies on.
    if (first == line.size() || line[first] == '#') continue;
    try {
      // The rest of a run line is the shell's to read, quotes and all.
      std::size_t firstEnd = first;
      while (firstEnd < line.size() && !isSpace(line[firstEnd])) ++firstEnd;
      std::string problem;
      // A run line is not split at all, so a quote left open there is no problem of this check.
      const std::vector<std::string> words = line.substr(first, firstEnd - first) == "run"
                                                 ? std::vector<std::string>{"run"}
                                                 : splitWords(line, &problem);
      if (!problem.empty()) refuse(problem);
      script.steps.push_back(Step{lineNumber, checkLine(line, words, clips, standinStarted)});
    } catch (const LineProblem& p) {
      // The first refused line ends the check: the steps gathered so far are dropped and the
      // caller gets no Script.
      throw ScriptError{name + ":" + std::to_string(lineNumber) + ": " + p.reason};
    }
  }
  return script;
}

}  // namespace TarvelHostTool::Play
