/*
 * Carries the host's calls into the effect instances that live in this process. A call either
 * creates or releases an instance, or names one by the number in its first argument; its wire
 * values are then turned into effect types, the effect is called, and its result, changed values
 * and error are packed into the reply. Two maps, changed together under one lock, lead from number
 * to instance and from effect back to number. The channel must be set before an instance is
 * created, because the instance's link to the host is taken from it at that moment.
 */
#include "FxServiceSession.h"

#include "FxRemoteHostAPIs.h"
#include "FxRemoteImageTile.h"

#include <tarvel/fxplug/FxPrincipal.h>
#include <tarvel/log/SystemLog.h>

#include <vector>

namespace {

using Op = FxWireOp;

// The error out-argument of a call: somewhere to put one only when the host passed somewhere.
struct ErrorSlot {
  explicit ErrorSlot(bool wanted) : wanted_(wanted) {}
  FxError* get() { return wanted_ ? &error_ : nullptr; }
  // The error as it goes back: none unless the host wanted one and the effect wrote one.
  std::optional<FxError> reply() const {
    // An effect that answers NO but leaves code 0 and both texts empty sends back no error, just
    // its NO.
    if (!wanted_ || (error_.code == 0 && error_.domain.empty() && error_.message.empty())) {
      return std::nullopt;
    }
    return error_;
  }

 private:
  bool wanted_;
  FxError error_;
};

// No state and an empty state stay distinct both ways: null becomes nullopt, while a state of zero
// bytes becomes a present value of length 0.
FxWireBytes bytesOf(const FxPluginStateData& state) {
  if (!state) return std::nullopt;
  return *state;
}

FxPluginStateData stateOf(const FxWireBytes& bytes) {
  if (!bytes) return nullptr;
  return std::make_shared<const std::vector<uint8_t>>(*bytes);
}

// The wire carries a single tile as a list; an empty list means the effect gets a null tile.
std::shared_ptr<FxImageTile> onlyTile(const FxImageTiles& tiles) {
  return tiles.empty() ? nullptr : tiles.front();
}

std::optional<FxError> missing(bool wanted, uint64_t id) {
  if (!wanted) return std::nullopt;
  return FxError{FxStaticText(FxPlugErrorDomain), kFxError_RenderFailed,
                 "the service has no effect instance " + std::to_string(id)};
}

}  // namespace

// Held weakly, because the channel's handler owns this session: a strong pointer back would keep
// both alive for ever. The channel runs this before its reader starts, so the first call already
// finds it.
void FxServiceSession::setChannel(const std::shared_ptr<FxChannel>& channel) {
  std::lock_guard lock(mutex_);
  channel_ = channel;
}

// The caller gets a share in the effect, which keeps it alive after the lock is let go, even if a
// release takes it out of the table meanwhile.
std::shared_ptr<FxTileableEffect> FxServiceSession::instance(uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = instances_.find(id);
  return it != instances_.end() ? it->second.effect : nullptr;
}

// 0 can stand for an unknown effect because create() refuses 0 as a number.
uint64_t FxServiceSession::instanceIDOf(const FxTileableEffect* effect) const {
  if (effect == nullptr) return 0;
  std::lock_guard lock(mutex_);
  const auto it = numbers_.find(effect);
  return it != numbers_.end() ? it->second : 0;
}

FxWireArgs FxServiceSession::create(const FxWireArgs& args) {
  const uint64_t id = args.u64(0);
  const std::string& className = args.string(1);
  const FxEffectFactory factory = FxPrincipal::effectFactory(className);
  // This check spares making an effect for a number in use; the emplace below decides if two calls
  // bring the same number at once.
  if (!factory || id == 0 || instance(id)) return FxWireArgs{}.add(false);
  auto host = std::make_shared<FxRemoteHost>();
  {
    std::lock_guard lock(mutex_);
    host->channel = channel_;
  }
  host->instanceID = id;
  // The session owns the instance, which owns the manager, which owns this host record; a strong
  // capture of the session would close that ring and nothing in it would be freed.
  host->instanceIDOf = [weak = weak_from_this()](const FxTileableEffect* effect) -> uint64_t {
    const auto session = weak.lock();
    return session ? session->instanceIDOf(effect) : 0;
  };
  Instance made;
  made.apiManager = std::make_shared<FxRemoteAPIManager>(host);
  // Made without the lock, as the effect may call the host from its constructor. It is not in the
  // table yet, so instanceIDOf() still gives 0 for it.
  made.effect = factory(made.apiManager);
  if (!made.effect) return FxWireArgs{}.add(false);
  std::lock_guard lock(mutex_);
  // Taken before the move below empties `made`; it is the key for the reverse map.
  const FxTileableEffect* effect = made.effect.get();
  const bool added = instances_.emplace(id, std::move(made)).second;
  if (added) numbers_[effect] = id;
  return FxWireArgs{}.add(added);
}

void FxServiceSession::drop(Instance& instance) {
  instance.effect.reset();  // the instance's teardown runs here, before its manager goes
  instance.apiManager.reset();
}

FxWireArgs FxServiceSession::release(const FxWireArgs& args) {
  Instance dropped;
  {
    std::lock_guard lock(mutex_);
    const auto it = instances_.find(args.u64(0));
    if (it != instances_.end()) {
      // The key is read from the entry, so this comes before the move. It also has to go before
      // the effect is freed, since a later effect may get the same address.
      numbers_.erase(it->second.effect.get());
      dropped = std::move(it->second);
      instances_.erase(it);
    }
  }
  // The effect's teardown may call code that asks for an instance's number, which locks the same
  // non-recursive mutex. For an unknown number `dropped` is empty and this does nothing.
  drop(dropped);  // outside the lock
  return {};
}

void FxServiceSession::tearDown() {
  std::map<uint64_t, Instance> instances;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the table at once, so later lookups find nothing and a second teardown has
    // nothing to drop. The map is sorted by number, so instances go in the order made as long as
    // the host's numbers rise.
    instances.swap(instances_);
    numbers_.clear();
  }
  for (auto& [id, instance] : instances) drop(instance);
}

FxWireArgs FxServiceSession::serve(FxIncomingCall& call) {
  const FxWireArgs& a = call.args;
  switch (call.op) {
    case Op::CreateInstance:
      return create(a);
    case Op::ReleaseInstance:
      return release(a);
    default:
      break;
  }
  const uint64_t id = a.u64(0);
  const std::shared_ptr<FxTileableEffect> effect = instance(id);
  // Null both when there is no such instance and when the effect does not implement FxAnalyzer, so
  // the analysis cases below test this pointer alone.
  const auto analyzer = std::dynamic_pointer_cast<FxAnalyzer>(effect);
  switch (call.op) {
    case Op::Properties: {
      FxProperties properties = a.properties(1);
      ErrorSlot error(a.boolean(2));
      // A failed reply carries the same value types in the same order as a good one, here with the
      // host's properties unchanged. The channel checks replies against the operation's signature
      // and closes the connection on a mismatch.
      if (!effect) return FxWireArgs{}.add(false).add(properties).add(missing(a.boolean(2), id));
      const bool ok = effect->properties(&properties, error.get());
      return FxWireArgs{}.add(ok).add(std::move(properties)).add(error.reply());
    }
    case Op::AddParameters: {
      ErrorSlot error(a.boolean(1));
      if (!effect) return FxWireArgs{}.add(false).add(missing(a.boolean(1), id));
      const bool ok = effect->addParametersWithError(error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    case Op::ParameterChanged: {
      ErrorSlot error(a.boolean(3));
      if (!effect) return FxWireArgs{}.add(false).add(missing(a.boolean(3), id));
      const bool ok = effect->parameterChanged(a.u32(1), a.time(2), error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    case Op::AddedToDocument:
      if (effect) effect->pluginInstanceAddedToDocument();
      return {};
    case Op::PluginState: {
      // In and out: the effect starts from the host's state and may put another in its place, and
      // whatever the pointer holds afterwards goes back.
      FxPluginStateData state = stateOf(a.bytes(1));
      ErrorSlot error(a.boolean(4));
      if (!effect) return FxWireArgs{}.add(false).add(a.bytes(1)).add(missing(a.boolean(4), id));
      const bool ok = effect->pluginState(&state, a.time(2), FxQuality(a.u32(3)), error.get());
      return FxWireArgs{}.add(ok).add(bytesOf(state)).add(error.reply());
    }
    case Op::DestinationImageRect: {
      FxRect rect = a.rect(1);
      ErrorSlot error(a.boolean(6));
      if (!effect) return FxWireArgs{}.add(false).add(rect).add(missing(a.boolean(6), id));
      // Sources and destination index the same list of surfaces, the one that came with this call.
      const FxImageTiles sources = fxRemoteTiles(a.tiles(2), call.surfaces);
      const auto destination = onlyTile(fxRemoteTiles(a.tiles(3), call.surfaces));
      const bool ok = effect->destinationImageRect(&rect, sources, destination, stateOf(a.bytes(4)),
                                                   a.time(5), error.get());
      return FxWireArgs{}.add(ok).add(rect).add(error.reply());
    }
    case Op::SourceTileRect: {
      FxRect rect = a.rect(1);
      ErrorSlot error(a.boolean(8));
      if (!effect) return FxWireArgs{}.add(false).add(rect).add(missing(a.boolean(8), id));
      const FxImageTiles sources = fxRemoteTiles(a.tiles(3), call.surfaces);
      const auto destination = onlyTile(fxRemoteTiles(a.tiles(5), call.surfaces));
      const bool ok = effect->sourceTileRect(&rect, a.u32(2), sources, a.rect(4), destination,
                                             stateOf(a.bytes(6)), a.time(7), error.get());
      return FxWireArgs{}.add(ok).add(rect).add(error.reply());
    }
    case Op::RenderDestinationImage: {
      ErrorSlot error(a.boolean(5));
      if (!effect) return FxWireArgs{}.add(false).add(missing(a.boolean(5), id));
      const FxImageTiles sources = fxRemoteTiles(a.tiles(1), call.surfaces);
      const auto destination = onlyTile(fxRemoteTiles(a.tiles(2), call.surfaces));
      const bool ok = effect->renderDestinationImage(destination, sources, stateOf(a.bytes(3)),
                                                     a.time(4), error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    case Op::DesiredAnalysisTimeRange: {
      CMTimeRange range = a.timeRange(1);
      ErrorSlot error(a.boolean(3));
      if (!analyzer) return FxWireArgs{}.add(false).add(range).add(missing(a.boolean(3), id));
      const bool ok = analyzer->desiredAnalysisTimeRange(&range, a.timeRange(2), error.get());
      return FxWireArgs{}.add(ok).add(range).add(error.reply());
    }
    case Op::SetupAnalysis: {
      ErrorSlot error(a.boolean(3));
      if (!analyzer) return FxWireArgs{}.add(false).add(missing(a.boolean(3), id));
      const bool ok = analyzer->setupAnalysisForTimeRange(a.timeRange(1), a.time(2), error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    case Op::AnalyzeFrame: {
      ErrorSlot error(a.boolean(3));
      if (!analyzer) return FxWireArgs{}.add(false).add(missing(a.boolean(3), id));
      const auto frame = onlyTile(fxRemoteTiles(a.tiles(1), call.surfaces));
      const bool ok = analyzer->analyzeFrame(frame, a.time(2), error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    case Op::CleanupAnalysis: {
      ErrorSlot error(a.boolean(1));
      if (!analyzer) return FxWireArgs{}.add(false).add(missing(a.boolean(1), id));
      const bool ok = analyzer->cleanupAnalysis(error.get());
      return FxWireArgs{}.add(ok).add(error.reply());
    }
    default:
      break;
  }
  // The decoder lets only the host's operations through to this side.
  Log::systemLog("TARVELFCP service: no handler for %s", fxWireOpName(call.op).c_str());
  // An empty reply passes the channel's check only for an operation whose reply has no values; for
  // another, the channel closes the connection, so the caller does not wait for ever.
  return {};
}
