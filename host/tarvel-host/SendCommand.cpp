// tarvel-host send: one clip made from a movie or still image, sent to After Effects as the
// editor's user sends it (the "Comp" popup's "Send clip to After Effects"), a progress bar on a
// terminal, and a summary of what came of it: the frames, the time, the movie the effect wrote
// and the comp it linked the clip to.
#include "Commands.h"
#include "Console.h"
#include "EffectHosting.h"
#include "EffectLog.h"
#include "HostArguments.h"
#include "PlayPrinter.h"
#include "SendRound.h"
#include "SourceProbe.h"
#include "StillPictures.h"

#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/link/TarvelLinkBlock.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace TarvelHostTool {
namespace {

struct SendRequest {
  std::string source;
  std::string project;
  std::optional<Size> size;
  std::optional<Rate> rate;
  std::optional<std::int64_t> frames;
  double deadlineSeconds = kSendDeadlineSeconds;
  bool log = false;
  bool syslog = false;
  bool inProcess = false;
};

// Size, rate and frame count stay empty optionals when not given, so that runSend can tell them
// from given values and fill them from the file.
SendRequest parseSendRequest(int argc, char** argv, int first) {
  const Arguments args(argc, argv, first,
                       {{"source"},
                        {"project"},
                        {"size"},
                        {"rate"},
                        {"frames"},
                        {"deadline"},
                        {"log", false},
                        {"syslog", false},
                        {"in-process", false}},
                       false);
  SendRequest r;
  r.source = args.required("source");
  if (r.source.empty()) usageError("--source needs a file");
  r.project = args.required("project");
  if (r.project.empty()) usageError("--project needs the After Effects project's path");
  if (auto size = args.option("size")) r.size = parseSize(*size, "size");
  if (auto rate = args.option("rate")) r.rate = parseRate(*rate, "rate");
  if (auto frames = args.option("frames")) {
    r.frames = parseCount(*frames, "frames", 1, std::uint32_t(kMaxFrame));
  }
  if (auto deadline = args.option("deadline")) {
    r.deadlineSeconds = parseCount(*deadline, "deadline", 1, 86400);
  }
  r.log = args.flag("log");
  r.syslog = args.flag("syslog");
  r.inProcess = args.flag("in-process");
  return r;
}

// The stand-in's comp list, parsed; throws RunFailure when no stand-in answers.
nlohmann::json compList(const std::string& project) {
  // Zeroed, so that the message below still reads a terminated string if the call writes no
  // reason.
  char reason[256] = {};
  const TarvelLinkBlock<char> text(TarvelListCompsJSON(reason, sizeof reason));
  const std::string socket = Tarvel::defaultSocketPath();
  if (!text) {
    throw RunFailure{"no After Effects stand-in answers on " + socket + " (" + reason +
                     "); start one serving the project first: tarvel-ae-standin --project " +
                     project + " --socket " + socket};
  }
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so the one check covers both broken JSON and JSON of another kind.
  nlohmann::json list = nlohmann::json::parse(text.get(), nullptr, false);
  if (!list.is_object()) throw RunFailure{"the After Effects stand-in's comp list does not parse"};
  return list;
}

// The movie of a Send linked to `comp`: the Send names its comp after its movie, which it
// writes into "Tarvel Media" beside the project.
std::string sentMovie(const std::string& project, const std::string& comp) {
  // Project "/work/cut.aep" and comp "Shot" give "/work/Tarvel Media/Shot.mov".
  return (std::filesystem::path(project).parent_path() / "Tarvel Media" / (comp + ".mov")).string();
}

// The rate's numerator serves as the timescale, which keeps the length exact: 48 frames at
// 24000/1001 become 48048/24000, or 2.002 s.
CMTime framesTime(std::int64_t frames, Rate rate) {
  return CMTimeMake(frames * std::int64_t(rate.denominator), std::int32_t(rate.numerator));
}

}  // namespace

int runSend(int argc, char** argv, int first) {
  const SendRequest request = parseSendRequest(argc, argv, first);
  const SourceProbe probe = probeSource(request.source);
  const Size size = request.size.value_or(probe.size);
  const Rate rate = request.rate.value_or(probe.rate);
  const std::int64_t frames = request.frames.value_or(probe.frames);

  // The effect sends to the project After Effects has open, which must be this one.
  const nlohmann::json before = compList(request.project);
  // A list without "project" gives an empty string, which can't equal the non-empty request and is
  // reported as "no project". The paths are compared as text, so two spellings of one file count
  // as different.
  const std::string served = before.value("project", std::string());
  if (served != request.project) {
    throw RunFailure{"the After Effects stand-in on " + Tarvel::defaultSocketPath() + " serves " +
                     (served.empty() ? std::string("no project") : served) + ", not " +
                     request.project};
  }

  // The order of these declarations matters: the hosting holds a pointer to the console, and the
  // host is built from the hosting's factory. Destruction runs backwards, so the host goes first
  // and the console last.
  Console console;
  EffectLog log(console, request.log, request.syslog);
  const EffectHosting hosting(EffectPlacement{request.inProcess, request.syslog, &console});
  TarvelHost::HostModel host(hosting.factory());
  hosting.attach(host);
  TarvelHost::ClipSettings settings;
  settings.name = "Sent clip";
  settings.timing.timelineStart = kCMTimeZero;
  settings.timing.duration = framesTime(frames, rate);
  settings.timing.fpsNumerator = rate.numerator;
  settings.timing.fpsDenominator = rate.denominator;
  // The clip's own pictures are blank stills of the right size; the movie or image itself reaches
  // the host only as the sourceFile path.
  settings.pictures = stillPictures(size);
  settings.pictureWidth = size.width;
  settings.pictureHeight = size.height;
  settings.sourceFile = request.source;
  const TarvelHost::ClipID clip = host.addClip(std::move(settings));
  if (!host.effect(clip) || host.creationError(clip)) {
    const auto error = host.creationError(clip);
    throw RunFailure{"the effect could not be made" +
                     (error && !error->message.empty() ? ": " + error->message : std::string())};
  }
  // The project is set and the host left to settle before sendClip notes its starting values, so
  // that this edit is not mistaken for part of the Send.
  if (!host.userSetValue(clip, kTarvelParamAEProject, request.project)) {
    throw RunFailure{"the clip does not take the value of \"AE Project\""};
  }
  host.waitUntilIdle();

  SendWait wait;
  wait.deadlineSeconds = request.deadlineSeconds;
  wait.progress = [&](const TarvelHost::AnalysisProgress& p, double seconds) {
    console.progress(sendProgressText(p, seconds));
  };
  SendResult result;
  // The progress bar is ended on both ways out, and the bare rethrow keeps the exception's type
  // and text for the caller.
  try {
    result = sendClip(host, clip, "the clip", log, wait);
  } catch (...) {
    console.endProgress();
    throw;
  }
  console.endProgress();
  if (!result.linked) throw RunFailure{"Send failed: " + result.failure};

  const std::string movie = sentMovie(request.project, *result.linked);
  char summary[128];
  // Only numbers go into the fixed buffer; the movie and comp names, which may be any length, are
  // joined as strings below. The speed is that of the Send, not the clip's rate: 48 frames in 4 s
  // print 12.0, and zero seconds print 0.0 instead of dividing.
  std::snprintf(summary, sizeof summary, "summary: %u frame%s in %.2f s, %.1f frames per second",
                result.frames, result.frames == 1 ? "" : "s", result.seconds,
                result.seconds > 0 ? result.frames / result.seconds : 0.0);
  console.out(std::string(summary) + "; movie \"" + Play::escapedMessage(movie) +
              "\"; linked to comp \"" + Play::escapedMessage(*result.linked) + "\"");
  return kExitOk;
}

}  // namespace TarvelHostTool
