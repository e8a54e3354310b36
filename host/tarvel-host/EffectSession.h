// One clip on a host stand-in's timeline with the effect on it, linked the way a saved
// document links it: "AE Comp" and "AE Project" hold the comp and project (an empty comp leaves
// the clip unlinked). The clip and its effect begin at `effectStart` on a timeline of `rate`
// frames a second, so frame k of the clip is at effectStart + k frames on the timeline, which
// the effect maps back to comp time k frames.
//
// The clip's own pictures do not matter to the effect (it replaces them, taking only their size
// and GPU): one still picture of the clip's size, on one surface, serves every frame.
//
// Threads: made and used on the main thread; the host model runs its own threads.
#pragma once

#include "EffectHosting.h"
#include "HostArguments.h"

#include <tarvel/host/HostModel.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <memory>
#include <string>

namespace TarvelHostTool {

struct ClipSpec {
  std::string comp;
  std::string project;
  Size size{1920, 1080};
  Rate rate;
  CMTime effectStart = kCMTimeZero;
  std::int64_t frames = 1;  // the clip's length
  bool rec2020 = false;
  bool timingAPI = true;
  // false: the source image comes without its surface, as from a broken host (the effect then
  // refuses every tile).
  bool sourceSurface = true;
  EffectPlacement placement;  // where the effect runs
};

class EffectSession {
 public:
  // Throws RunFailure when the effect cannot be made or does not take the link.
  explicit EffectSession(const ClipSpec& spec);
  ~EffectSession();
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  TarvelHost::HostModel& host() { return *host_; }
  TarvelHost::ClipID clip() const { return clip_; }
  // The timeline time of frame k of the clip.
  CMTime frameTime(std::int64_t frame) const;

 private:
  ClipSpec spec_;
  EffectHosting hosting_;  // outlives the host model
  std::unique_ptr<TarvelHost::HostModel> host_;
  TarvelHost::ClipID clip_ = 0;
};

}  // namespace TarvelHostTool
