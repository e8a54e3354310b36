// The steps of tarvel-host play, run in order on one host: its clips, undo history, front
// application, viewer and one effect service whose process-wide state lives for the whole
// script. Each step prints its line(s) on standard output; the viewer prints its render lines
// whole, as they happen, from its own thread. A step that fails throws RunFailure with
// "SCRIPT:LINE: REASON".
//
// Threads: run() on the main thread; the viewer's lines come from the host's viewer thread
// (Console orders the output).
#pragma once

#include "Console.h"
#include "EffectHosting.h"
#include "EffectLog.h"
#include "PlayScript.h"

#include <tarvel/host/HostModel.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace TarvelHostTool::Play {

struct PlayOptions {
  bool log = false;        // the effect's lines on standard error
  bool syslog = false;     // ... and in the system log
  bool inProcess = false;  // the effect in this process, not in the service
  // Every change outside an undo group a step of its own, the effect's reactions included
  // (an editor folds a reaction into the step that caused it).
  bool undoPerWrite = false;
};

class PlayRun {
 public:
  PlayRun(const Script& script, PlayOptions options);
  ~PlayRun();
  PlayRun(const PlayRun&) = delete;
  PlayRun& operator=(const PlayRun&) = delete;

  // Runs every step; throws RunFailure at the first that fails.
  void run();

 private:
  struct Clip {
    TarvelHost::ClipID id = 0;
    ClipStep spec;
  };

  void runStep(const Step& step);
  void step(const ClipStep& s);
  void step(const RemoveStep& s);
  void step(const SetStep& s);
  void step(const PickStep& s);
  void step(const HistoryStep& s);
  void step(const FrontStep& s);
  void step(const SeekStep& s);
  void step(const RenderStep& s);
  void step(const WaitStep& s);
  void step(const RunStep& s);
  void step(const ShowStep& s);
  void step(const SendStep& s);
  void step(const PrimariesStep& s);
  void step(const AnalysisStep& s);
  void step(const ProtocolStep& s);
  void step(const AeStartStep& s);
  void step(const AeStopStep& s);
  void step(const AeEditStep& s);

  const Clip& clip(const std::string& name) const;
  // The timeline's frame at `time`, and the time of a frame, at the timeline's rate.
  std::int64_t frameAt(CMTime time) const;
  CMTime timeOf(std::int64_t frame) const;
  // The parameters of a clip as a document saved by an earlier session holds them.
  TarvelHost::SavedParameters savedParameters();
  void viewerRendered(const TarvelHost::ViewerRender& render);
  void stopStandin();

  const Script& script_;
  const PlayOptions options_;
  Console console_;
  EffectLog log_;
  std::shared_ptr<TarvelHost::RenderCounter> counter_;
  EffectHosting hosting_;  // outlives the host model
  std::unique_ptr<TarvelHost::HostModel> host_;
  std::map<std::string, Clip> clips_;
  // The clips' names by id, for the viewer's lines.
  mutable std::mutex namesMutex_;
  std::map<TarvelHost::ClipID, std::string> names_;
  std::optional<Rate> timelineRate_;  // the first clip's
  bool rec2020_ = false;
  std::optional<TarvelHost::SavedParameters> savedTemplate_;
  pid_t standin_ = 0;
  uint64_t endStandinOnStop_ = 0;
  std::string standinProject_;
  int line_ = 0;  // of the step running
};

}  // namespace TarvelHostTool::Play
