#include "PlaySteps.h"

#include "FrameFailure.h"
#include "FrameFiles.h"
#include "PlayPrinter.h"
#include "SendRound.h"
#include "SourceProbe.h"
#include "StillPictures.h"
#include "StopOnSignal.h"

#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/process/OwnProgram.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace TarvelHostTool::Play {
namespace {

using TarvelHost::ParameterValue;

// How long the After Effects stand-in may take to answer after its start, or an edit of its
// project to show as a new revision: only a fault reaches it.
constexpr std::chrono::seconds kStandinDeadline{30};
// RenderCommand.cpp gives the reason for four: the effect keeps five command queues per GPU and
// format and refuses a tile that finds none free.
constexpr std::uint32_t kMaxRenderThreads = 4;
constexpr Size kDefaultClipSize{640, 360};
constexpr std::int64_t kDefaultClipFrames = 48;

// The effect's log lines during one render, as the render's tally.
class LogCounter final : public TarvelHost::RenderCounter {
 public:
  explicit LogCounter(EffectLog& log) : log_(log) {}
  void renderBegins() override { before_ = log_.counts(); }
  TarvelHost::RenderTally renderEnded() override {
    // The log counts from its start, so one render's share is the difference between its end and
    // its beginning. The last card's message is asked for only if this render drew a card;
    // otherwise it would be that of an earlier one.
    const LogCounts counts = log_.counts() - before_;
    return {counts.fetches, counts.cacheHits(), counts.cards,
            counts.cards > 0 ? log_.lastCardMessage() : std::string()};
  }

 private:
  EffectLog& log_;
  LogCounts before_;
};

// Exact, with no rounding: the rate's numerator becomes the timescale. 48 frames at 24/1 give
// 48/24, at 30000/1001 they give 48048/30000.
CMTime framesTime(std::int64_t frames, Rate rate) {
  return CMTimeMake(frames * std::int64_t(rate.denominator), std::int32_t(rate.numerator));
}

// Seventeen significant digits tell any two doubles apart, so a refused value is shown as the one
// that was really passed.
std::string valueText(const ParameterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  if (const auto* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", std::get<double>(value));
  return buffer;
}

std::string entriesText(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + ("#" + std::to_string(i) + " \"" + entries[i] + "\"");
  }
  return text.empty() ? "no entries" : text;
}

// Programs a run starts take signals as usual, though this process blocks its stop signals on
// every thread but the one that waits for them.
struct UsualSignals {
  posix_spawnattr_t attributes;
  UsualSignals() {
    ::posix_spawnattr_init(&attributes);
    // A signal mask is inherited through the start of a program. Without the empty one, the child
    // would keep SIGTERM blocked and could not be ended with it.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  ~UsualSignals() { ::posix_spawnattr_destroy(&attributes); }
  UsualSignals(const UsualSignals&) = delete;
  UsualSignals& operator=(const UsualSignals&) = delete;
};

// Runs /bin/sh -c `command` with this process's environment and standard streams; returns its
// exit status, 128 + the signal when a signal ended it.
int runShell(const std::string& command) {
  // The child writes to the same descriptors, so what is still buffered here goes out first and
  // the output keeps the order of the steps.
  std::fflush(stdout);
  std::fflush(stderr);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const UsualSignals signals;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &signals.attributes,
                                    const_cast<char**>(argv), environ);
  // posix_spawn returns the error number itself, so the text comes from its result and not from
  // errno.
  if (spawned != 0) throw RunFailure{std::string("cannot run /bin/sh: ") + std::strerror(spawned)};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunFailure{std::string("waitpid: ") + std::strerror(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells report it: a command ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The project's own programs live beside this one.
std::string siblingProgram(const char* name) { return Tarvel::programBesideThisOne(name); }

bool standinAnswers() {
  char reason[256] = {};
  char* list = TarvelListCompsJSON(reason, sizeof reason);
  std::free(list);
  return list != nullptr;
}

// A failed fetch gives nullopt, which stays distinct from every revision number, 0 included. The
// session is fetched because the call reports it, and dropped.
std::optional<std::uint64_t> revisionOf(const std::string& comp, const std::string& project) {
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
  char reason[256] = {};
  if (TarvelFetchRevision(comp.c_str(), project.c_str(), &session, &revision, reason,
                          sizeof reason) != 0) {
    return std::nullopt;
  }
  return revision;
}

template <typename Predicate>
bool waitFor(Predicate&& predicate, std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    // Asked once more after the deadline, so that what came true during the last 20 ms sleep still
    // counts. The predicate therefore runs at least once, even with a deadline of zero.
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// The members are made in the order of their declaration, and later ones hold earlier ones: the
// log and the hosting use the console, the counter uses the log. The script is held by reference,
// so the caller's must outlive this object.
PlayRun::PlayRun(const Script& script, PlayOptions options)
    : script_(script),
      options_(options),
      log_(console_, options.log, options.syslog),
      counter_(std::make_shared<LogCounter>(log_)),
      hosting_(EffectPlacement{options.inProcess, options.syslog, &console_}) {
  host_ = std::make_unique<TarvelHost::HostModel>(hosting_.factory());
  if (options.undoPerWrite) host_->setUndoModel(TarvelHost::UndoModel::PerWrite);
  hosting_.attach(*host_);
  host_->setRenderCounter(counter_);
  // The viewer starts last, because from then on its callback reaches names_, timelineRate_ and
  // console_ from another thread.
  TarvelHost::ViewerOptions viewer;
  viewer.onRender = [this](const TarvelHost::ViewerRender& render) { viewerRendered(render); };
  host_->startViewer(std::move(viewer));
}

PlayRun::~PlayRun() {
  // The viewer shows what the last steps changed before the host goes.
  host_->waitUntilViewerIdle();
  host_->stopViewer();
  host_.reset();
  stopStandin();
}

void PlayRun::run() {
  for (const Step& s : script_.steps) {
    line_ = s.line;
    const std::string where = script_.name + ":" + std::to_string(s.line) + ": ";
    try {
      runStep(s);
    } catch (const RunFailure& failure) {
      throw RunFailure{where + failure.reason};
    } catch (const std::exception& e) {
      throw RunFailure{where + e.what()};
    }
  }
}

// A type added to StepAction without a step() overload of its own does not compile here.
void PlayRun::runStep(const Step& s) {
  std::visit([this](const auto& action) { step(action); }, s.action);
}

// The reference points into clips_: adding other clips leaves it valid, removing this one ends it.
const PlayRun::Clip& PlayRun::clip(const std::string& name) const {
  const auto found = clips_.find(name);
  if (found == clips_.end()) throw RunFailure{"no clip named '" + name + "'"};
  return found->second;
}

// Rounds down to the frame that holds the time: 1/10 s at 24/1 is 2.4, so frame 2. The 1e-9 keeps
// a quotient a hair under a whole number from falling to the frame before. Negative, invalid and
// indefinite times give 0, and until the first clip the default Rate stands in.
std::int64_t PlayRun::frameAt(CMTime time) const {
  const Rate rate = timelineRate_.value_or(Rate{});
  if (!CMTIME_IS_NUMERIC(time)) return 0;
  const long double frames = static_cast<long double>(time.value) * rate.numerator /
                             (static_cast<long double>(time.timescale) * rate.denominator);
  return frames > 0 ? static_cast<std::int64_t>(std::floor(frames + 1e-9L)) : 0;
}

CMTime PlayRun::timeOf(std::int64_t frame) const {
  return framesTime(frame, timelineRate_.value_or(Rate{}));
}

TarvelHost::SavedParameters PlayRun::savedParameters() {
  // Made at the first clip that has a comp, then kept. Each call returns a copy, so the comp and
  // project that a ClipStep writes into it stay out of the template.
  if (!savedTemplate_) {
    // The document was made in an earlier session: that session's host made the parameters.
    TarvelHost::SavedParameters made;
    {
      // The inner scope ends this host before the front application is set again below, so the
      // last word is this run's host's.
      TarvelHost::HostModel earlier(hosting_.factory());
      const TarvelHost::ClipID clip = earlier.addClip();
      if (const auto error = earlier.creationError(clip)) {
        throw RunFailure{"the effect could not add its parameters: " + error->message};
      }
      made = earlier.parameters(clip);
    }
    // That host published its own screen; this one's is what counts.
    host_->setFrontApplication(host_->frontApplication());
    savedTemplate_ = std::move(made);
  }
  return *savedTemplate_;
}

void PlayRun::viewerRendered(const TarvelHost::ViewerRender& render) {
  std::string name;
  {
    std::lock_guard lock(namesMutex_);
    const auto found = names_.find(render.clip);
    // A clip removed in the meantime has no name left, and its late render prints no line. The
    // lock covers only the lookup and the copy, not the formatting or the output.
    if (found == names_.end()) return;
    name = found->second;
  }
  std::string line = renderLine(name, frameAt(render.time),
                                render.rendered.tally.value_or(TarvelHost::RenderTally{}),
                                render.rendered.stats.totalMilliseconds, true);
  // A failed viewer render is only noted on its line and the script goes on, whereas a failed
  // RenderStep ends it.
  if (!render.rendered.ok) {
    line += " failed=\"" + escapedMessage(frameFailure(render.rendered)) + "\"";
  }
  console_.out(line);
}

void PlayRun::step(const ClipStep& s) {
  // A clip made from a file takes what it is not told from the file.
  SourceProbe defaults{kDefaultClipSize, Rate{}, kDefaultClipFrames};
  if (s.source) defaults = probeSource(*s.source);
  // Each of the three falls back on its own: a clip without a source that is told only the rate
  // 30/1 keeps 640x360 and 48 frames, and so lasts 48/30 s.
  const Size size = s.size.value_or(defaults.size);
  const Rate rate = s.rate.value_or(defaults.rate);
  const std::int64_t frames = s.frames.value_or(defaults.frames);

  TarvelHost::ClipSettings settings;
  settings.name = s.name;
  settings.timing.timelineStart = kCMTimeZero;
  settings.timing.duration = framesTime(frames, rate);
  settings.timing.fpsNumerator = rate.numerator;
  settings.timing.fpsDenominator = rate.denominator;
  if (s.effectStart) {
    settings.timing.effectStart = *s.effectStart;
    // The effect covers what is left of the clip after its start. In a clip of 2 s, a start at 0.5
    // s leaves 1.5 s, and a start at 3 s would leave -1 s, which becomes zero.
    CMTime left = CMTimeSubtract(settings.timing.duration, *s.effectStart);
    if (CMTimeCompare(left, kCMTimeZero) < 0) left = kCMTimeZero;
    settings.timing.effectDuration = left;
  }
  settings.pictures = stillPictures(size);
  settings.pictureWidth = size.width;
  settings.pictureHeight = size.height;
  settings.sourceFile = s.source.value_or(std::string());
  if (s.comp) {
    TarvelHost::SavedParameters saved = savedParameters();
    for (TarvelHost::HostParameter& p : saved) {
      if (p.id == kTarvelParamAEComp) p.value = *s.comp;
      if (p.id == kTarvelParamAEProject) p.value = s.project;
    }
    settings.savedParameters = std::move(saved);
  }
  if (!timelineRate_) {
    // The playhead keeps its frame, now at the timeline's rate, so that the viewer and the render
    // steps ask for one frame by one time (the effect's frame cache tells 0/1 from 0/24).
    const std::int64_t frame = frameAt(host_->currentTime());
    // The frame is read before this line because frameAt and timeOf both use this rate. A seek to
    // frame 10 made before the first clip thus remains frame 10. Later clips of another rate do
    // not change it.
    timelineRate_ = rate;
    host_->setCurrentTime(timeOf(frame));
  }
  // Named before it exists, so that the viewer's first render of it has its name.
  const TarvelHost::ClipID id = host_->addClip(std::move(settings));
  {
    std::lock_guard lock(namesMutex_);
    names_[id] = s.name;
  }
  // Needs no lock, unlike names_: only the steps use clips_, on the thread that runs them.
  clips_[s.name] = Clip{id, s};
  // Two failures are told apart: no effect at all, and an effect that exists but stopped while
  // adding its parameters.
  if (!host_->effect(id)) {
    const auto error = host_->creationError(id);
    throw RunFailure{"the effect could not be made" +
                     (error && !error->message.empty() ? ": " + error->message : std::string())};
  }
  if (const auto error = host_->creationError(id)) {
    throw RunFailure{"the effect could not add its parameters: " + error->message};
  }
  host_->waitUntilIdle();
  console_.out("clip " + s.name);
}

void PlayRun::step(const RemoveStep& s) {
  // The id is copied, since the Clip that holds it goes with the erase below.
  const TarvelHost::ClipID id = clip(s.name).id;
  host_->removeClip(id);
  clips_.erase(s.name);
  {
    std::lock_guard lock(namesMutex_);
    // The name goes last: a render the viewer reports before this still gets its line.
    names_.erase(id);
  }
  host_->waitUntilIdle();
  console_.out("remove " + s.name);
}

void PlayRun::step(const SetStep& s) {
  const TarvelHost::ClipID id = clip(s.name).id;
  if (!host_->userSetValue(id, s.id, s.value)) {
    throw RunFailure{"parameter " + std::to_string(s.id) + " of " + s.name + " does not take " +
                     valueText(s.value)};
  }
  host_->waitUntilIdle();
  console_.out("set " + s.name + " " + std::to_string(s.id));
}

void PlayRun::step(const PickStep& s) {
  const TarvelHost::ClipID id = clip(s.name).id;
  const auto popup = host_->parameter(id, kTarvelParamComp);
  if (!popup) throw RunFailure{s.name + " has no popup"};
  std::optional<int32_t> index = s.index;
  // Without "#K" the entry is found by its exact text. If two entries read the same, the first is
  // picked, and the other can be reached only by its index.
  if (!index) {
    const auto found = std::find(popup->entries.begin(), popup->entries.end(), s.entry);
    if (found != popup->entries.end()) index = int32_t(found - popup->entries.begin());
  }
  // Both ways of naming an entry pass this check; with three entries, 0 to 2 remain. The test for
  // a negative index comes before the cast, which would turn it into a huge number.
  if (!index || *index < 0 || std::size_t(*index) >= popup->entries.size() ||
      !host_->userSetValue(id, kTarvelParamComp, *index)) {
    throw RunFailure{"the popup of " + s.name + " has no entry " +
                     (s.index ? s.entry : "\"" + s.entry + "\"") + " (" +
                     entriesText(popup->entries) + ")"};
  }
  host_->waitUntilIdle();
  console_.out("pick " + s.name + " index=" + std::to_string(*index));
}

void PlayRun::step(const HistoryStep& s) {
  // Read before the undo or redo, which changes these lists; the last name is that of the step
  // about to be taken.
  const std::vector<std::string> names = s.redo ? host_->redoStepNames() : host_->undoStepNames();
  const char* word = s.redo ? "redo " : "undo ";
  // Nothing to undo or redo is no failure: the step prints "none" and the script goes on.
  if (names.empty() || !(s.redo ? host_->redo() : host_->undo())) {
    console_.out(std::string(word) + "none");
    return;
  }
  host_->waitUntilIdle();
  console_.out(word + names.back());
}

void PlayRun::step(const FrontStep& s) {
  host_->setFrontApplication(s.front);
  console_.out("front " + s.word);
}

void PlayRun::step(const SeekStep& s) {
  host_->setCurrentTime(timeOf(s.frame));
  console_.out("seek " + std::to_string(s.frame));
}

void PlayRun::step(const RenderStep& s) {
  const Clip& c = clip(s.name);
  const std::int64_t frame = s.frame.value_or(frameAt(host_->currentTime()));
  TarvelHost::RenderOptions options;
  options.tiles = s.tiles;
  // One tile takes one thread, 16 tiles take four.
  options.threads = std::min(s.tiles, kMaxRenderThreads);
  options.format = s.format;
  const TarvelHost::RenderedFrame rendered = host_->renderFrame(c.id, timeOf(frame), options);
  const std::string failure = frameFailure(rendered);
  // Thrown before the picture is written, so a failed frame leaves no file from this step.
  if (!failure.empty()) throw RunFailure{"frame " + std::to_string(frame) + ": " + failure};
  if (s.out) writeFramePicture(*s.out, rendered, rec2020_);
  console_.out(renderLine(s.name, frame, rendered.tally.value_or(TarvelHost::RenderTally{}),
                          rendered.stats.totalMilliseconds, false));
}

void PlayRun::step(const WaitStep& s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  console_.out("wait " + s.word);
}

void PlayRun::step(const RunStep& s) {
  // The status is only printed: a command that fails does not end the script, but a shell that
  // cannot be started does.
  console_.out("run status=" + std::to_string(runShell(s.command)));
}

void PlayRun::step(const ShowStep& s) {
  const TarvelHost::ClipID id = clip(s.name).id;
  // Changes still under way from earlier steps settle first, so that they are part of what is
  // shown.
  host_->waitUntilIdle();
  console_.out("show " + s.name + " " + showObject(*host_, id));
}

void PlayRun::step(const SendStep& s) {
  const TarvelHost::ClipID id = clip(s.name).id;
  SendWait wait;
  wait.deadlineSeconds = s.deadlineSeconds;
  wait.progress = [this](const TarvelHost::AnalysisProgress& p, double seconds) {
    console_.progress(sendProgressText(p, seconds));
  };
  SendResult result;
  // The progress display is ended on both paths, before the result line here or before the error
  // travels on to whoever prints it.
  try {
    result = sendClip(*host_, id, s.name, log_, wait);
  } catch (...) {
    console_.endProgress();
    throw;
  }
  console_.endProgress();
  console_.out(sendLine(s.name, result));
}

void PlayRun::step(const PrimariesStep& s) {
  host_->setColorPrimaries(s.rec2020 ? kFxColorPrimaries_Rec2020 : kFxColorPrimaries_Rec709);
  // Kept here as well as in the host, because RenderStep passes it on when it writes a picture.
  rec2020_ = s.rec2020;
  console_.out(std::string("primaries ") + (s.rec2020 ? "2020" : "709"));
}

void PlayRun::step(const AnalysisStep& s) {
  host_->setAnalysisPolicy(s.policy, s.text);
  console_.out("analysis " + s.words);
}

void PlayRun::step(const ProtocolStep& s) {
  // One host call serves both words: "withhold" passes true, "offer" passes false.
  host_->withholdProtocol(s.protocol, !s.offer);
  console_.out(std::string(s.offer ? "offer " : "withhold ") + s.protocol);
}

namespace {

// Stops the stand-in as its owner does, giving it two seconds to remove its socket and shared
// memory.
void endStandin(pid_t pid) {
  ::kill(pid, SIGTERM);
  // 200 looks, 10 ms apart, make the two seconds. Each look also reaps the child if it has ended;
  // after SIGKILL the last waitpid can block, as the child cannot refuse that signal.
  for (int waited = 0; waited < 200; ++waited) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
}

}  // namespace

void PlayRun::step(const AeStartStep& s) {
  const std::string program = siblingProgram("tarvel-ae-standin");
  const char* argv[] = {"tarvel-ae-standin", "--project", s.project.c_str(), nullptr};
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  // Its own lines are for people watching the log.
  ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options_.log) {
    ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
  }
  pid_t pid = 0;
  const UsualSignals signals;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &files, &signals.attributes,
                                    const_cast<char**>(argv), environ);
  ::posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw RunFailure{"cannot start " + program + ": " + std::strerror(spawned)};
  standin_ = pid;
  endStandinOnStop_ = StopOnSignal::add([pid] { endStandin(pid); });
  standinProject_ = s.project;
  const bool up = waitFor(
      [&] {
        int status = 0;
        if (::waitpid(standin_, &status, WNOHANG) == standin_) {
          standin_ = 0;
          return true;
        }
        return standinAnswers();
      },
      kStandinDeadline);
  // Tested before `up`, which is true in this case too.
  if (standin_ == 0) throw RunFailure{"the After Effects stand-in ended at its start"};
  if (!up) throw RunFailure{"the After Effects stand-in did not answer"};
  console_.out("ae start " + s.project);
}

void PlayRun::step(const AeStopStep&) {
  stopStandin();
  console_.out("ae stop");
}

void PlayRun::step(const AeEditStep& s) {
  nlohmann::json project;
  {
    std::ifstream in(standinProject_);
    // With exceptions off, a missing or malformed file gives a discarded value, which is no object
    // and so fails the check below.
    project = nlohmann::json::parse(in, nullptr, false);
  }
  if (!project.is_object() || !project.contains("comps") || !project["comps"].is_array()) {
    throw RunFailure{"cannot read the project " + standinProject_};
  }
  bool found = false;
  for (nlohmann::json& comp : project["comps"]) {
    if (comp.is_object() && comp.value("name", std::string()) == s.comp) {
      // The raised number makes every edit change the file: a comp without it gets 1, the next
      // edit makes it 2. All comps of that name are raised.
      comp["edited"] = comp.value("edited", 0) + 1;
      found = true;
    }
  }
  if (!found) throw RunFailure{"the project has no comp '" + s.comp + "'"};
  const std::optional<std::uint64_t> before = revisionOf(s.comp, standinProject_);
  // Written beside the project, so the rename stays within one file system and replaces the file
  // in one step: a reader finds the old document or the new one, not half of one.
  const std::string temporary = standinProject_ + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << project.dump(2) << '\n';
    // Checked before the rename, so that a document cut short, by a full disk for example, does
    // not take the project's place.
    if (!out.flush()) throw RunFailure{"cannot write " + temporary};
  }
  if (std::rename(temporary.c_str(), standinProject_.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw RunFailure{"cannot replace " + standinProject_ + ": " + std::strerror(errno)};
  }
  // The stand-in's watch reads the file again on its own; the step ends once it has.
  if (!waitFor([&] { return revisionOf(s.comp, standinProject_) != before; }, kStandinDeadline)) {
    throw RunFailure{"the edit of '" + s.comp + "' raised no revision"};
  }
  console_.out("ae edit " + s.comp);
}

void PlayRun::stopStandin() {
  // Makes a second call harmless, such as the destructor's after an "ae stop" step.
  if (standin_ == 0) return;
  // Removed before the child is reaped: from then on its pid may belong to another process, which
  // a stop signal must not reach.
  StopOnSignal::remove(endStandinOnStop_);
  ::kill(standin_, SIGTERM);
  int status = 0;
  while (::waitpid(standin_, &status, 0) < 0 && errno == EINTR) {
  }
  standin_ = 0;
}

}  // namespace TarvelHostTool::Play
