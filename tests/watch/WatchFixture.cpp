#include "WatchFixture.h"

#include "TarvelFCPPlugInTestAccess.h"

#include <tarvel/dispatch/DispatchSemaphore.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/testing/WaitUntil.h>
#include <tarvel/watch/TarvelGeneration.h>
#include <tarvel/watch/TarvelRevisionGate.h>
#include <tarvel/windows/WindowServer.h>

#include <atomic>
#include <cstdio>
#include <variant>

using namespace TarvelHost;

namespace {

constexpr char kProject[] = R"({"comps": [
  {"name": "Main", "width": 64, "height": 36, "frameRate": 25, "frames": 250},
  {"name": "Other", "width": 48, "height": 27, "frameRate": 25, "frames": 250}]})";

// Each test's clock starts this far after the previous test's.
constexpr double kClockSpacing = 1.0e6;

}  // namespace

// ----- Counting bumps -------------------------------------------------------------------------

// Counts the parameter actions each instance starts, and hands them on to the host.
class BumpRecorder : public std::enable_shared_from_this<BumpRecorder> {
 public:
  // The instance keeps its API manager without owning it; the recorder owns the wrappers.
  std::shared_ptr<PROAPIAccessing> wrap(std::shared_ptr<PROAPIAccessing> hostManager);

  // The effect's address serves only as a key and is not followed. The lock is needed because
  // bumps start actions on their queue while a test reads the counts.
  void noteAction(const FxTileableEffect* effect) {
    std::lock_guard lock(mutex_);
    ++actions_[effect];
  }
  // An effect that has started no action has no entry and counts as 0. Counts are never reset, so
  // a test compares the values before and after a step.
  int actions(const FxTileableEffect* effect) const {
    std::lock_guard lock(mutex_);
    const auto it = actions_.find(effect);
    return it == actions_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const FxTileableEffect*, int> actions_;
  std::vector<std::shared_ptr<PROAPIAccessing>> managers_;
};

namespace {

class RecordingAction final : public FxCustomParameterActionAPI_v4 {
 public:
  RecordingAction(std::shared_ptr<FxCustomParameterActionAPI_v4> host,
                  std::weak_ptr<BumpRecorder> recorder)
      : host_(std::move(host)), recorder_(std::move(recorder)) {}
  void startAction(FxTileableEffect* effect) override {
    // Counted before the host sees the action. If the recorder is gone, the action still goes
    // through, uncounted.
    if (const auto recorder = recorder_.lock()) recorder->noteAction(effect);
    host_->startAction(effect);
  }
  void endAction(FxTileableEffect* effect) override { host_->endAction(effect); }
  CMTime currentTime() override { return host_->currentTime(); }

 private:
  std::shared_ptr<FxCustomParameterActionAPI_v4> host_;
  std::weak_ptr<BumpRecorder> recorder_;
};

// Stands between an instance and its host and replaces only the action API. The pointer back to
// the recorder is weak because the recorder owns these managers; a strong one would make a cycle
// that is never freed.
class RecordingManager final : public PROAPIAccessing {
 public:
  RecordingManager(std::shared_ptr<PROAPIAccessing> host, std::weak_ptr<BumpRecorder> recorder)
      : host_(std::move(host)), recorder_(std::move(recorder)) {}
  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const override {
    std::shared_ptr<FxHostAPI> api = host_->apiForProtocol(protocolName);
    // A null API is handed on as null. Wrapped, it would look available and startAction would call
    // through a null host.
    if (protocolName != FxCustomParameterActionAPI_v4::kProtocolName || !api) return api;
    // Each request gets a new wrapper. The counts live in the recorder, so none are lost with a
    // wrapper.
    return std::make_shared<RecordingAction>(
        std::dynamic_pointer_cast<FxCustomParameterActionAPI_v4>(api), recorder_);
  }

 private:
  std::shared_ptr<PROAPIAccessing> host_;
  std::weak_ptr<BumpRecorder> recorder_;
};

}  // namespace

// weak_from_this() gives a working pointer only if a shared_ptr already owns the recorder, as in
// SetUp. Otherwise the wrappers would count nothing.
std::shared_ptr<PROAPIAccessing> BumpRecorder::wrap(std::shared_ptr<PROAPIAccessing> hostManager) {
  auto manager = std::make_shared<RecordingManager>(std::move(hostManager), weak_from_this());
  std::lock_guard lock(mutex_);
  managers_.push_back(manager);
  return manager;
}

// ----- The drain marker -----------------------------------------------------------------------

// An instance of no clip whose bumps only say that they ran: the bump queue runs in order, so
// once its bump has run, every bump queued before it has.
struct WatchTest::Marker final : PROAPIAccessing {
  struct Action final : FxCustomParameterActionAPI_v4 {
    std::shared_ptr<Dispatch::Semaphore> ran = Dispatch::Semaphore::make();
    void startAction(FxTileableEffect*) override {}
    // Signals at the end of the action, not its start, so a waiter goes on only when the marker's
    // action is over. One bump gives one signal, and each drain uses up one.
    void endAction(FxTileableEffect*) override { ran->signal(); }
    CMTime currentTime() override { return kCMTimeZero; }
  };
  // A clip without parameters: every read and write answers NO.
  struct Parameters final : FxParameterRetrievalAPI_v6, FxParameterSettingAPI_v5 {
    bool getIntValue(int32_t*, uint32_t, CMTime) override { return false; }
    bool getFloatValue(double*, uint32_t, CMTime) override { return false; }
    bool getStringParameterValue(std::optional<std::string>*, uint32_t) override { return false; }
    bool setIntValue(int32_t, uint32_t, CMTime) override { return false; }
    bool setFloatValue(double, uint32_t, CMTime) override { return false; }
    bool setStringParameterValue(const std::string&, uint32_t) override { return false; }
  };

  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view name) const override {
    if (name == FxCustomParameterActionAPI_v4::kProtocolName) return action;
    if (name == FxParameterRetrievalAPI_v6::kProtocolName) {
      // Parameters implements two interfaces and is returned as a plain FxHostAPI, so the cast
      // picks the one the caller named.
      return std::static_pointer_cast<FxParameterRetrievalAPI_v6>(parameters);
    }
    if (name == FxParameterSettingAPI_v5::kProtocolName) {
      return std::static_pointer_cast<FxParameterSettingAPI_v5>(parameters);
    }
    return nullptr;
  }

  std::shared_ptr<Action> action = std::make_shared<Action>();
  std::shared_ptr<Parameters> parameters = std::make_shared<Parameters>();
  // The instance that has this Marker as its API manager. Instances do not own their manager, so
  // holding it here makes no cycle.
  std::shared_ptr<TarvelFCPPlugIn> effect;
};

// ----- WatchClockTest -------------------------------------------------------------------------

void WatchClockTest::SetUp() {
  LeakCheck::Test::SetUp();
  Log::setSyslogEnabled(false);
  static int tests = 0;
  // The first test starts at 1,000,000 s, the second at 2,000,000 s and so on. Answers kept with a
  // time from an earlier test are then long out of date.
  clock_ = kClockSpacing * ++tests;
  TarvelSetAbsoluteTimeForTesting(clock_);
  // The deadline is global to the process, so a hold from the previous test would still be stored;
  // tests also compare it with 0.0.
  gTarvelBusyUntil.store(0.0);
  showFront("com.apple.FinalCut");
}

void WatchClockTest::TearDown() {
  WindowServer::unpublish();
  TarvelSetAbsoluteTimeForTesting(std::nullopt);
  LeakCheck::Test::TearDown();
}

double WatchClockTest::now() const { return clock_; }

void WatchClockTest::advanceClock(double seconds) { setClock(clock_ + seconds); }

// Sets the fixture's copy and the clock of the code under test together, so now() agrees with what
// that code reads.
void WatchClockTest::setClock(double seconds) {
  clock_ = seconds;
  TarvelSetAbsoluteTimeForTesting(clock_);
}

// Numbers are not handed out twice in a run, so an answer stored for an earlier process cannot
// match a new one.
pid_t WatchClockTest::newPid() {
  static std::atomic<pid_t> next{40000};
  return next++;
}

// Puts one layer 0 window of a new process on the screen. The returned pid lets a test publish the
// same process again with other data; std::nullopt gives an application without an identifier.
pid_t WatchClockTest::showFront(std::optional<std::string> bundleIdentifier) {
  const pid_t pid = newPid();
  WindowServer::publish(WindowServer::Screen{{{0, pid}}, {{pid, std::move(bundleIdentifier)}}});
  return pid;
}

std::string WatchClockTest::address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// ----- WatchTest ------------------------------------------------------------------------------

void WatchTest::SetUp() {
  WatchClockTest::SetUp();
  std::string error;
  project = aeside::TempProject::create(kProject, &error);
  // A failed ASSERT leaves only this function, so a derived SetUp has to check HasFatalFailure()
  // before it uses the rig. TearDown still runs, hence its test for a null host.
  ASSERT_TRUE(project) << error;
  socketDir = std::make_unique<Tarvel::Testing::TempDir>("tarvel-watch");
  server = startPrivateStandin(*project, *socketDir, socketEnv, &error);
  ASSERT_TRUE(server) << error;
  projectPath = server->projectPath();
  recorder = std::make_shared<BumpRecorder>();
  // The factory keeps its own reference to the recorder, and every instance the host makes gets a
  // wrapped manager.
  host = std::make_unique<HostModel>(
      [recorder =
           recorder](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return TarvelFCPPlugIn::initWithAPIManager(recorder->wrap(std::move(api)));
      });
  marker_ = std::make_shared<Marker>();
  // The marker passes itself as manager, without the recorder, so its bumps appear in no count.
  marker_->effect = TarvelFCPPlugIn::initWithAPIManager(marker_);
  ASSERT_TRUE(marker_->effect);
}

void WatchTest::TearDown() {
  // Nothing may run for the instances once the rig goes: watches stopped, bumps done.
  if (host) {
    for (const ClipID clip : host->clips()) {
      if (const auto effect = instance(clip)) stopWatch(*effect);
    }
    // Watches are stopped before this, so no tick can queue a bump behind the marker. It needs
    // marker_, which is therefore released later.
    drainBumps();
    host->waitUntilIdle();
  }
  // The host goes first, so its instances are released while the server and socket settings they
  // used still exist.
  host.reset();
  marker_.reset();
  socketEnv.reset();
  server.reset();
  project.reset();
  socketDir.reset();
  WatchClockTest::TearDown();
}

ClipID WatchTest::addClip() {
  const ClipID clip = host->addClip();
  const auto effect = instance(clip);
  EXPECT_TRUE(effect);
  if (effect) stopWatch(*effect);
  return clip;
}

// Sets the two parameters as a user would, waits until the host has dealt with the changes, and
// then gives the instance its watch link directly. The order keeps a late parameter callback from
// running after the link is set.
ClipID WatchTest::addLinkedClip(const std::string& comp) {
  const ClipID clip = addClip();
  EXPECT_TRUE(host->userSetValue(clip, kTarvelParamAEComp, comp));
  EXPECT_TRUE(host->userSetValue(clip, kTarvelParamAEProject, projectPath));
  host->waitUntilIdle();
  if (const auto effect = instance(clip)) {
    TarvelFCPPlugInTestAccess::setWatchLink(*effect, comp, projectPath);
  }
  return clip;
}

// Null when the clip has no effect or one of another type, so callers check before use.
std::shared_ptr<TarvelFCPPlugIn> WatchTest::instance(ClipID clip) const {
  return std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));
}

void WatchTest::stopWatch(TarvelFCPPlugIn& effect) {
  effect.tarvelStartBumper();  // so that nothing starts it later
  const TarvelTimerRef timer = effect.watchTimer();
  ASSERT_TRUE(timer);
  // Cancelling stops later ticks but does not wait for one already running, so the empty block
  // below goes through the timer's queue behind it.
  timer->cancel();
  timer->queue()->sync([] {});  // a tick that was running has ended
}

// Covers the bumps queued before this call; one queued while it waits may still be pending
// afterwards. The deadline turns a stuck queue into a test failure instead of a hang.
void WatchTest::drainBumps() {
  marker_->effect->tarvelQueueBump();
  ASSERT_TRUE(marker_->action->ran->waitFor(Tarvel::Testing::kFaultDeadline))
      << "the bump queue did not come to the marker's bump";
}

int WatchTest::bumpsOf(const TarvelFCPPlugIn* effect) const { return recorder->actions(effect); }

// The first drain clears bumps that were already waiting, which would otherwise be credited to
// this tick; the second waits for the tick's own. With 3 actions before and 4 after, the result is
// 1.
int WatchTest::tickAndCountBumps(TarvelFCPPlugIn& effect) {
  drainBumps();
  const int before = bumpsOf(effect);
  effect.tarvelWatchTick();
  drainBumps();
  return bumpsOf(effect) - before;
}

void WatchTest::bump(TarvelFCPPlugIn& effect) {
  effect.tarvelQueueBump();
  drainBumps();
}

// Gives -1 when the parameter is missing or holds another type, so a failed read shows up in a
// comparison instead of stopping the test.
int32_t WatchTest::generationOf(ClipID clip) const {
  const std::optional<ParameterValue> value = host->value(clip, kTarvelParamGeneration);
  return value && std::holds_alternative<int32_t>(*value) ? std::get<int32_t>(*value) : -1;
}

void WatchTest::setGeneration(ClipID clip, int32_t value) {
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamGeneration, value));
  host->waitUntilIdle();
}

// A missing value or another type reads as "(none)", which keeps it apart from a string that is
// there but empty.
std::string WatchTest::stringOf(ClipID clip, uint32_t parameterID) const {
  const std::optional<ParameterValue> value = host->value(clip, parameterID);
  return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value)
                                                              : "(none)";
}

// The value a bump should write now, worked out from the server's current session and revision. A
// comp the server does not know counts as revision 0.
int32_t WatchTest::generationNow(const std::string& comp, uint32_t salt) const {
  return TarvelGeneration(server->session(), server->revision(comp).value_or(0), salt);
}

// All instances write to the same log, so the lines are picked by the instance address they carry,
// printed in the same form by address().
std::vector<std::string> WatchTest::watchLines(const TarvelFCPPlugIn& effect) const {
  const std::string inst = "inst=" + address(&effect);
  std::vector<std::string> lines;
  for (std::string& line : log.linesStartingWith("TARVELFCP watch")) {
    if (line.find(inst) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}
