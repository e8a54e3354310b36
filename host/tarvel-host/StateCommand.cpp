// tarvel-host state: the render state the effect makes for one render time, written to
// standard output byte for byte (a binary property list), for other tools to read.
#include "Commands.h"
#include "Console.h"
#include "EffectLog.h"
#include "EffectSession.h"
#include "HostArguments.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace TarvelHostTool {

int runState(int argc, char** argv, int first) {
  const Arguments args(argc, argv, first,
                       {{"comp"},
                        {"project"},
                        {"time"},
                        {"effect-start"},
                        {"rate"},
                        {"no-timing-api", false},
                        {"rec2020", false},
                        {"log", false},
                        {"syslog", false},
                        {"in-process", false}},
                       false);
  ClipSpec clip;
  clip.comp = args.required("comp");
  clip.project = args.option("project").value_or("");
  const CMTime time = parseTime(args.required("time"), "time");
  if (auto start = args.option("effect-start"))
    clip.effectStart = parseTime(*start, "effect-start");
  if (auto rate = args.option("rate")) clip.rate = parseRate(*rate, "rate");
  clip.timingAPI = !args.flag("no-timing-api");
  clip.rec2020 = args.flag("rec2020");
  clip.placement = {args.flag("in-process"), args.flag("syslog")};
  // The picture size does not reach the render state.
  clip.size = Size{16, 16};
  // Long enough to hold the render time, so the host's timing answers stay plain.
  const double frames = CMTimeGetSeconds(CMTimeSubtract(time, clip.effectStart)) *
                        clip.rate.numerator / clip.rate.denominator;
  clip.frames = frames > 0 ? std::int64_t(std::min(frames, double(kMaxFrame))) + 1 : 1;

  // A terminal would show the property list's bytes as garbage (and may take some as commands).
  if (::isatty(STDOUT_FILENO) == 1) {
    throw RunFailure{"the render state is binary; redirect standard output to a file or a pipe"};
  }

  Console console;
  EffectLog log(console, args.flag("log"), args.flag("syslog"));
  FxPluginStateData state;
  {
    EffectSession session(clip);
    const TarvelHost::RenderStateResult result =
        session.host().requestRenderState(session.clip(), time);
    if (!result.ok || !result.state) {
      throw RunFailure{"the effect made no render state" +
                       (result.error ? ": " + result.error->message : std::string())};
    }
    state = result.state;
  }
  if (std::fwrite(state->data(), 1, state->size(), stdout) != state->size() ||
      std::fflush(stdout) != 0) {
    throw RunFailure{"cannot write the render state to standard output"};
  }
  return kExitOk;
}

}  // namespace TarvelHostTool
