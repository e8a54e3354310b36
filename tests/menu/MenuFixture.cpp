#include "MenuFixture.h"

#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/fxplug/FxPlug.h>
#include <tarvel/watch/TarvelSharedAnswers.h>

#include <cstdio>
#include <variant>

using namespace TarvelHost;

namespace {

// The order matters: the expected popup entries throughout the tests follow it.
constexpr char kProject[] = R"({"comps": [
  {"name": "Intro", "width": 32, "height": 18, "frameRate": 25, "frames": 50},
  {"name": "Titles", "width": 32, "height": 18, "frameRate": 25, "frames": 50},
  {"name": "Outro", "width": 32, "height": 18, "frameRate": 25, "frames": 50}]})";

}  // namespace

void MenuTest::SetUp() {
  LeakCheck::Test::SetUp();
  Log::setSyslogEnabled(false);
  std::string error;
  project = aeside::TempProject::create(kProject, &error);
  ASSERT_TRUE(project) << error;
  socketDir = std::make_unique<Tarvel::Testing::TempDir>("tarvel-menu");
  server = startPrivateStandin(*project, *socketDir, socketEnv, &error);
  ASSERT_TRUE(server) << error;
  projectPath = server->projectPath();
  {
    // The parameters as a new instance makes them, for clips loaded from a document; taken from
    // a clip of a host of its own, before the test begins.
    HostModel maker([](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
      // No recorder here: the maker's effect only serves to produce the saved parameters, and it
      // is gone with its host at the end of this block.
      return TarvelFCPPlugIn::initWithAPIManager(api);
    });
    template_ = maker.saveParameters(maker.addClip());
  }
  // The maker's comp list is not the test's: the test begins with what the stand-in says now.
  TarvelForgetLinkAnswersForTesting();
  // Drops what the maker's effect logged, so tests count only lines of their own clips.
  log.clear();
  host = std::make_unique<HostModel>(
      [this](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        // The effect is given the wrapper instead of the host's manager, so its calls pass through
        // the recorder. Calls a test makes straight on the host's manager are not recorded.
        auto recording = std::make_shared<RecordingAPIManager>(std::move(api));
        auto effect = TarvelFCPPlugIn::initWithAPIManager(recording);
        if (effect) {
          // The host calls this factory while a test may be in recorder(), so both take the lock
          // around the map.
          std::lock_guard lock(recordersMutex_);
          recorders_[effect.get()] = recording;
        }
        return effect;
      });
}

void MenuTest::TearDown() {
  // The order is deliberate: the host goes first because its effects hold their managers without
  // owning them and still talk to the server. Recorders, socket setting, server, project and
  // directory follow, each after what uses it.
  host.reset();
  {
    std::lock_guard lock(recordersMutex_);
    recorders_.clear();
  }
  socketEnv.reset();
  server.reset();
  project.reset();
  socketDir.reset();
  LeakCheck::Test::TearDown();
}

// Without a comp this is a plain new clip. With one, a copy of the template is changed to look
// like a clip saved with that link, so the effect has to build its menu while loading.
ClipID MenuTest::addClip(std::optional<std::string> comp, std::string projectValue) {
  if (!comp) return host->addClip();
  ClipSettings settings;
  settings.savedParameters = *template_;
  for (HostParameter& p : *settings.savedParameters) {
    // The maker's own menu is left behind: no key, the popup as first made.
    if (p.id == kTarvelParamBrightness) p.value = 1.0;
    if (p.id == kTarvelParamComp) {
      p.entries = {kTarvelChooseCompEntry};
      // The explicit int32_t selects the variant's integer alternative, the one popupValue reads
      // back.
      p.value = int32_t{0};
    }
    if (p.id == kTarvelParamAEComp) p.value = *comp;
    if (p.id == kTarvelParamAEProject) p.value = projectValue;
  }
  return host->addClip(settings);
}

std::shared_ptr<TarvelFCPPlugIn> MenuTest::instance(ClipID clip) const {
  return std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));
}

std::shared_ptr<RecordingAPIManager> MenuTest::recorder(ClipID clip) const {
  std::lock_guard lock(recordersMutex_);
  const auto it = recorders_.find(instance(clip).get());
  // Null for a clip whose instance was never registered; callers dereference the result directly,
  // so they need a clip with a live effect.
  return it != recorders_.end() ? it->second : nullptr;
}

std::vector<std::string> MenuTest::popupEntries(ClipID clip) const {
  const auto p = host->parameter(clip, kTarvelParamComp);
  return p ? p->entries : std::vector<std::string>{};
}

int32_t MenuTest::popupValue(ClipID clip) const {
  const auto v = host->value(clip, kTarvelParamComp);
  // -1 stands for a missing parameter, as no popup entry has that index.
  return v ? std::get<int32_t>(*v) : -1;
}

double MenuTest::brightness(ClipID clip) const {
  const auto v = host->value(clip, kTarvelParamBrightness);
  return v ? std::get<double>(*v) : -1.0;
}

int32_t MenuTest::generation(ClipID clip) const {
  const auto v = host->value(clip, kTarvelParamGeneration);
  return v ? std::get<int32_t>(*v) : -1;
}

std::string MenuTest::stringValue(ClipID clip, uint32_t parameterID) const {
  const auto v = host->value(clip, parameterID);
  // The marker keeps a missing parameter apart from one that holds an empty string, which is the
  // normal state of an unlinked clip.
  return v ? std::get<std::string>(*v) : std::string("<none>");
}

void MenuTest::onHost(const std::function<void()>& task) {
  host->runOnHostThread(task);
  // Changes made by the task reach the effect afterwards, so without this wait a test could read
  // values before the effect has reacted.
  host->waitUntilIdle();
}

void MenuTest::pick(ClipID clip, int32_t index) {
  ASSERT_TRUE(host->userSetValue(clip, kTarvelParamComp, index)) << "index " << index;
  host->waitUntilIdle();
}

void MenuTest::serveCompList(const std::string& document) {
  aeside::Faults faults;
  // Only the comp list request gets this document; other requests are answered as usual. It stays
  // in force until the faults are set again or cleared.
  faults.op = LinkOp::ListComps;
  faults.replyPayload = document;
  server->setFaults(faults);
}

std::vector<std::string> MenuTest::linesAbout(const std::string& prefix,
                                              const void* instance) const {
  std::vector<std::string> found;
  const std::string inst = address(instance);
  for (const std::string& line : log.linesStartingWith(prefix)) {
    if (line.find("inst=" + inst) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string MenuTest::address(const void* p) {
  // Uses %p so that the text equals the address the effect writes after "inst=" in its log lines.
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}
