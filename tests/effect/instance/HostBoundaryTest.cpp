// Nothing the effect does lets an exception into the host: with every allocation of the calling
// thread failing, each host-facing method answers NO (or what it documents for that case) and
// writes its fixed error without memory. It replaces the global allocation functions
// (tarvel_failing_allocations), so it runs on its own.
//
// How the faults happened: the catch blocks at the host-facing methods built their error objects
// from std::string, so out of memory thrown again from a catch went into the host; and a failure
// of the parameter creation API's look-up was reported as code 5 instead of 14.
#include <TarvelFCPPlugInTestAccess.h>
#include <tarvel/dispatch/DispatchQueue.h>
#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/host/HostSurfaceTile.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>
#include <tarvel/testing/FailingAllocations.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using namespace TarvelHost;

using Tarvel::Testing::NoMemory;

const CMTime kTime = CMTimeMake(12, 25);

// What a call answered and the error it left.
struct Answer {
  bool answer = true;
  FxError error;
};

void expectAnswer(const Answer& got, bool answer, int64_t code, const char* message) {
  EXPECT_EQ(answer, got.answer);
  if (code == 0) {
    EXPECT_TRUE(got.error.domain.empty()) << got.error.code << " " << got.error.message;
    return;
  }
  EXPECT_EQ(FxPlugErrorDomain, got.error.domain);
  EXPECT_EQ(code, got.error.code);
  EXPECT_EQ(std::string_view(message), got.error.message);
}

TEST(TarvelHostCall, AnswersNoAndTheErrorOfTheStepThatThrewWithoutMemory) {
  constexpr TarvelHostError kFirst{kFxError_APIUnavailable, "first step failed"};
  constexpr TarvelHostError kSecond{kFxError_InvalidParameter, "second step failed"};
  const struct {
    const char* name;
    std::function<bool(TarvelHostError&)> body;
    TarvelHostError onFailure;
    bool answer;
    int64_t code;
    const char* message;
  } rows[] = {
      {"yes", [](TarvelHostError&) { return true; }, kFirst, true, 0, ""},
      {"no of its own", [](TarvelHostError&) { return false; }, kFirst, false, 0, ""},
      {"out of memory", [](TarvelHostError&) -> bool { throw std::bad_alloc(); }, kFirst, false,
       kFxError_APIUnavailable, "first step failed"},
      {"another exception",
       [](TarvelHostError&) -> bool { throw std::runtime_error("a text of its own"); }, kFirst,
       false, kFxError_APIUnavailable, "first step failed"},
      {"not an exception", [](TarvelHostError&) -> bool { throw 7; }, kFirst, false,
       kFxError_APIUnavailable, "first step failed"},
      {"a later step",
       [&](TarvelHostError& onFailure) -> bool {
         onFailure = kSecond;
         throw std::bad_alloc();
       },
       kFirst, false, kFxError_InvalidParameter, "second step failed"},
      {"no error documented", [](TarvelHostError&) -> bool { throw std::bad_alloc(); },
       TarvelHostError::none(), false, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer got;
    bool withoutPlace = true;
    {
      NoMemory none;
      got.answer = tarvelHostCall(&got.error, row.onFailure, row.body);
      withoutPlace = tarvelHostCall(nullptr, row.onFailure, row.body);
    }
    expectAnswer(got, row.answer, row.code, row.message);
    EXPECT_EQ(row.answer, withoutPlace);
  }
}

// A host whose parameter creation API runs out of memory in one of its steps: the look-up
// (step 0) or the Nth parameter added (steps 1 to 5). The steps before it succeed.
class StarvedCreationHost final : public PROAPIAccessing,
                                  public FxParameterCreationAPI_v5,
                                  public std::enable_shared_from_this<StarvedCreationHost> {
 public:
  explicit StarvedCreationHost(int failingStep) : failingStep_(failingStep) {}

  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const override {
    if (protocolName != kProtocolName) return nullptr;
    step(0);
    return std::const_pointer_cast<StarvedCreationHost>(shared_from_this());
  }
  bool addFloatSliderWithName(const std::string&, uint32_t id, double, double, double, double,
                              double, double, FxParameterFlags) override {
    return step(1, id);
  }
  bool addIntSliderWithName(const std::string&, uint32_t id, int32_t, int32_t, int32_t, int32_t,
                            int32_t, int32_t, FxParameterFlags) override {
    return step(2, id);
  }
  bool addStringParameterWithName(const std::string&, uint32_t id, const std::string&,
                                  FxParameterFlags) override {
    return step(id == 3 ? 3 : 4, id);
  }
  bool addPopupMenuWithName(const std::string&, uint32_t id, int32_t,
                            const std::vector<std::string>&, FxParameterFlags) override {
    return step(5, id);
  }

  // The IDs added, in order.
  uint32_t added(size_t i) const { return added_[i]; }
  size_t addedCount() const { return addedCount_; }

 private:
  // The failing step needs the heap, which has run out.
  bool step(int index, uint32_t id = 0) const {
    if (index == failingStep_) ::operator delete(::operator new(sizeof index));
    if (id != 0) added_[addedCount_++] = id;
    return true;
  }

  int failingStep_;
  // Room made in advance: adding needs no memory.
  mutable std::array<uint32_t, 5> added_{};
  mutable size_t addedCount_ = 0;
};

TEST(HostBoundary, ParameterCreationOutOfMemoryReportsTheStepItFailedIn) {
  Log::setSyslogEnabled(false);
  const struct {
    int failingStep;
    int64_t code;
    const char* message;
  } rows[] = {
      {0, 14, "Unable to obtain an FxPlug API Object"},
      {1, 5, "Unable to add brightness slider"},
      {2, 5, "Unable to add generation slider"},
      {3, 5, "Unable to add AE source parameters"},
      {4, 5, "Unable to add AE source parameters"},
      {5, 5, "Unable to add AE source parameters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failingStep);
    const auto host = std::make_shared<StarvedCreationHost>(row.failingStep);
    const auto effect = TarvelFCPPlugIn::initWithAPIManager(host);
    ASSERT_TRUE(effect);
    Answer got;
    {
      NoMemory none;
      got.answer = effect->addParametersWithError(&got.error);
    }
    expectAnswer(got, false, row.code, row.message);
    // The parameters before the failing step stay added; none after it was attempted.
    const size_t before = row.failingStep == 0 ? 0 : size_t(row.failingStep - 1);
    ASSERT_EQ(before, host->addedCount());
    for (size_t i = 0; i < before; ++i) EXPECT_EQ(i + 1, host->added(i));
  }
}

class HostBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setSyslogEnabled(false);
    ClipSettings settings;
    settings.pictureWidth = 16;
    settings.pictureHeight = 8;
    clip = host->addClip(settings);
    effect = std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));
    ASSERT_TRUE(effect);
    const RenderStateResult result = host->requestRenderState(clip, kTime);
    ASSERT_TRUE(result.ok);
    state = result.state;
    const uint64_t device = defaultDeviceRegistryID();
    const FxRect bounds{0, 0, 16, 8};
    sources = {makeSourceTile(makeTestPicture(16, 8, 0), device, kTime)};
    destination = makeDestinationTile(bounds, bounds, RenderFormat::RGBA16Float, device, kTime);
    ASSERT_TRUE(sources.front() && destination);
  }

  Log::Capture log;
  std::unique_ptr<HostModel> host = std::make_unique<HostModel>(
      [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
        return TarvelFCPPlugIn::initWithAPIManager(api);
      });
  ClipID clip = 0;
  std::shared_ptr<TarvelFCPPlugIn> effect;
  FxPluginStateData state;
  FxImageTiles sources;
  std::shared_ptr<HostSurfaceTile> destination;
};

TEST_F(HostBoundaryTest, EveryHostFacingMethodAnswersWithoutMemory) {
  FxProperties properties;
  FxPluginStateData stateOut;
  FxRect rect{1, 2, 3, 4};
  const struct {
    const char* method;
    std::function<bool(FxError*)> call;
    bool answer;
    int64_t code;
    const char* message;
  } rows[] = {
      {"properties", [&](FxError* e) { return effect->properties(&properties, e); }, false, 0, ""},
      {"properties without a dictionary",
       [&](FxError* e) { return effect->properties(nullptr, e); }, true, 0, ""},
      {"pluginState",
       [&](FxError* e) { return effect->pluginState(&stateOut, kTime, kFxQuality_HIGH, e); }, false,
       0, ""},
      {"destinationImageRect",
       [&](FxError* e) {
         return effect->destinationImageRect(&rect, sources, destination, state, kTime, e);
       },
       true, 0, ""},
      {"destinationImageRect without a source",
       [&](FxError* e) {
         return effect->destinationImageRect(&rect, {}, destination, state, kTime, e);
       },
       false, 0, ""},
      {"sourceTileRect",
       [&](FxError* e) {
         return effect->sourceTileRect(&rect, 0, sources, FxRect{0, 0, 4, 4}, destination, state,
                                       kTime, e);
       },
       true, 0, ""},
      {"renderDestinationImage with bad input",
       [&](FxError* e) { return effect->renderDestinationImage(destination, {}, state, kTime, e); },
       false, 5, "Invalid plugin state received from host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    Answer got;
    bool withoutPlace = !row.answer;
    {
      NoMemory none;
      got.answer = row.call(&got.error);
      withoutPlace = row.call(nullptr);
    }
    expectAnswer(got, row.answer, row.code, row.message);
    EXPECT_EQ(row.answer, withoutPlace);
  }
  EXPECT_EQ((FxRect{0, 0, 4, 4}), rect) << "the answers that are YES still write their rects";
}

TEST_F(HostBoundaryTest, ARenderWithoutMemoryFailsAsItDocuments) {
  // The render state cannot be read back without memory, which reads as no comp chosen, and
  // then no card can be painted: NO, with code 23 "no comp chosen" or, should memory run out
  // after the card, no error object.
  Answer got;
  {
    NoMemory none;
    got.answer = effect->renderDestinationImage(destination, sources, state, kTime, &got.error);
  }
  EXPECT_FALSE(got.answer);
  if (!got.error.domain.empty()) expectAnswer(got, false, 23, "no comp chosen");
}

TEST_F(HostBoundaryTest, AMissingCreationAPIIsCodeFourteenWithoutMemory) {
  host->withholdProtocol(FxParameterCreationAPI_v5::kProtocolName);
  Answer got;
  host->runOnHostThread([&] {
    NoMemory none;
    got.answer = effect->addParametersWithError(&got.error);
  });
  expectAnswer(got, false, 14, "Unable to obtain an FxPlug API Object");
}

TEST_F(HostBoundaryTest, InitAndTeardownWithoutMemory) {
  std::shared_ptr<TarvelFCPPlugIn> made;
  {
    NoMemory none;
    made = TarvelFCPPlugIn::initWithAPIManager(host->apiManager(clip));
  }
  EXPECT_EQ(nullptr, made) << "no instance can be made without memory";

  // The host's last reference goes while memory has run out: the teardown neither throws (which
  // would end the process) nor stops before the watch timer is cancelled.
  made = TarvelFCPPlugIn::initWithAPIManager(host->apiManager(clip));
  ASSERT_TRUE(made);
  auto timer = Dispatch::TimerSource::make(Dispatch::Queue::make("tarvel.fcp.watch"));
  timer->setTimer(Dispatch::Clock::now() + std::chrono::hours(1), std::chrono::hours(1),
                  std::chrono::milliseconds(50));
  timer->setEventHandler([] {});
  timer->setCancelHandler([] {});
  timer->resume();
  TarvelFCPPlugInTestAccess::setWatchTimer(*made, timer);
  {
    NoMemory none;
    made.reset();
  }
  EXPECT_TRUE(timer->isCancelled());
}

}  // namespace
