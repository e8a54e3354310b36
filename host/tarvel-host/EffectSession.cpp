/*
 * Builds a one-clip host and puts the effect on it, ready for rendering. The constructor does it
 * all in order: it chooses the hosting, creates and configures the host model, adds the clip,
 * checks that the effect was made, writes the link parameters and waits for the host to go idle. A
 * failure on the way is thrown as RunFailure. Afterwards callers render through host() and clip(),
 * at times from frameTime().
 */
#include "EffectSession.h"

#include "StillPictures.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/host/HostSurfaceTile.h>

namespace TarvelHostTool {
namespace {

// Keeps the time exact by using the rate's numerator as timescale: 10 frames at 30000/1001 become
// 10010/30000 of a second.
CMTime framesDuration(std::int64_t frames, Rate rate) {
  return CMTimeMake(frames * std::int64_t(rate.denominator), std::int32_t(rate.numerator));
}

void link(TarvelHost::HostModel& host, TarvelHost::ClipID clip, std::uint32_t parameter,
          const std::string& value, const char* name) {
  // An empty string returns before the read-back check, so an unlinked clip is not an error.
  if (value.empty()) return;  // the default: nothing to write
  if (!host.userSetValue(clip, parameter, value) ||
      host.value(clip, parameter) != std::optional<TarvelHost::ParameterValue>(value)) {
    throw RunFailure{std::string("the clip does not take the value of \"") + name + "\""};
  }
}

}  // namespace

EffectSession::EffectSession(const ClipSpec& spec) : spec_(spec), hosting_(spec.placement) {
  host_ = std::make_unique<TarvelHost::HostModel>(hosting_.factory());
  hosting_.attach(*host_);
  // The withheld protocol and the primaries are set before addClip, because the effect already
  // exists when that call returns.
  if (!spec.timingAPI) host_->withholdProtocol(FxTimingAPI_v4::kProtocolName);
  if (spec.rec2020) host_->setColorPrimaries(kFxColorPrimaries_Rec2020);

  TarvelHost::ClipSettings settings;
  settings.name = spec.comp.empty() ? "Unlinked clip" : spec.comp;
  settings.timing.timelineStart = spec.effectStart;
  // A clip is at least one frame long, even when the spec asks for zero or fewer.
  settings.timing.duration = framesDuration(std::max<std::int64_t>(spec.frames, 1), spec.rate);
  settings.timing.fpsNumerator = spec.rate.numerator;
  settings.timing.fpsDenominator = spec.rate.denominator;
  settings.pictures = stillPictures(spec.size, spec.sourceSurface);
  settings.pictureWidth = spec.size.width;
  settings.pictureHeight = spec.size.height;
  clip_ = host_->addClip(std::move(settings));
  if (!host_->effect(clip_)) {
    const auto error = host_->creationError(clip_);
    throw RunFailure{"the effect could not be made" +
                     (error && !error->message.empty() ? ": " + error->message : std::string())};
  }
  // Here the effect exists but still reported an error while being set up, so it is refused too.
  if (const auto error = host_->creationError(clip_)) {
    throw RunFailure{"the effect could not add its parameters: " + error->message};
  }
  link(*host_, clip_, kTarvelParamAEComp, spec.comp, "AE Comp");
  link(*host_, clip_, kTarvelParamAEProject, spec.project, "AE Project");
  host_->waitUntilIdle();
}

EffectSession::~EffectSession() = default;

CMTime EffectSession::frameTime(std::int64_t frame) const {
  return CMTimeAdd(spec_.effectStart, framesDuration(frame, spec_.rate));
}

}  // namespace TarvelHostTool
