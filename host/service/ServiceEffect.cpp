/*
 * Stands in for an effect whose real instance lives in the service process: each effect call is
 * packed into wire arguments, sent over the connection the instance is bound to, and its reply
 * unpacked into the caller's out values and error. create() registers the object and binds it;
 * recreateInstance() binds it again under the same id after its process has ended. The binding is
 * the state that threads share: it is copied under mutex_, and the lock is released before a
 * message goes out. Images travel as descriptions, with their surfaces passed as file descriptors
 * beside the message.
 */
#include "ServiceEffect.h"
#include "ServiceHostCalls.h"

#include <tarvel/fd/UniqueFd.h>
#include <tarvel/surface/IOSurface.h>

#include <utility>
#include <vector>

namespace TarvelHost {
namespace {

using Op = FxWireOp;

// The tiles of one call and the fds of their surfaces, which the message carries by slot.
class TileShare {
 public:
  // A null tile keeps its place as an empty entry, so an index into the source images means the
  // same on both sides: three tiles with the second null give three entries.
  FxWireTiles add(const FxImageTiles& tiles) {
    FxWireTiles out;
    for (const auto& tile : tiles) out.push_back(one(tile));
    return out;
  }
  // Unlike add(), a null tile gives an empty list here, not a list with an empty entry.
  FxWireTiles addOne(const std::shared_ptr<FxImageTile>& tile) {
    if (!tile) return {};
    return {one(tile)};
  }
  // False once one surface could not be passed on. It covers the tiles added so far, so ask after
  // the last one and before sending.
  bool ok() const { return ok_; }
  std::span<const int> fds() const { return fds_; }

 private:
  std::optional<FxWireTile> one(const std::shared_ptr<FxImageTile>& tile) {
    if (!tile) return std::nullopt;
    FxWireTile wire;
    wire.imageBounds = tile->imagePixelBounds();
    wire.tileBounds = tile->tilePixelBounds();
    wire.deviceRegistryID = tile->deviceRegistryID();
    wire.mediaTime = tile->mediaTime();
    wire.origin = tile->imageOrigin();
    // A tile without a surface is no failure: it is described all the same, takes no slot and
    // leaves ok() as it was.
    if (const auto surface = tile->ioSurface()) {
      UniqueFd fd(surface->createFileDescriptor());
      // The limit is for the whole message, as source and destination tiles share one list.
      if (!fd || fds_.size() >= kFxWireMaxFds) {
        ok_ = false;
      } else {
        // The slot is the descriptor's index, taken before the push. Sources with a surface,
        // without one and with one, then a destination with one, get slots 0, none, 1 and 2.
        wire.surfaceSlot = int32_t(fds_.size());
        fds_.push_back(fd.get());
        owned_.push_back(std::move(fd));
      }
    }
    return wire;
  }

  // Keeps the descriptors open for as long as the share lives, while fds_ holds the same numbers
  // in the plain form that a message takes. The share must therefore outlive the call that sends
  // them.
  std::vector<UniqueFd> owned_;
  std::vector<int> fds_;
  bool ok_ = true;
};

// No state and an empty state stay distinct: null becomes nullopt, an empty vector becomes present
// bytes of length 0.
FxWireBytes bytesOf(const FxPluginStateData& state) {
  if (!state) return std::nullopt;
  return *state;
}

// Writes the failure of a call that did not reach the effect.
bool failed(FxError* error, int64_t code, const std::string& reason) {
  // The code is the caller's choice, to suit the method that failed. The result is always false,
  // so callers can return it directly.
  FxSetPlugError(error, code, "the effect service is not running: " + reason);
  return false;
}

// Takes the effect's error from a reply, when it sent one.
void takeError(FxError* error, const std::optional<FxError>& sent) {
  // When the effect sent no error, the caller's is left as it was.
  if (error != nullptr && sent) *error = *sent;
}

}  // namespace

// Contacts nothing yet: the id is 0 and no connection is bound until create(), which cannot run in
// here because it needs shared_from_this().
ServiceEffect::ServiceEffect(std::shared_ptr<EffectService::Impl> service,
                             std::shared_ptr<PROAPIAccessing> apiManager)
    : service_(std::move(service)), apiManager_(std::move(apiManager)) {}

// Releases the instance in the service only if its connection still stands; an instance lost with
// its process has nothing left to release. service_ goes after this body, so the service is still
// held during the release call.
ServiceEffect::~ServiceEffect() {
  std::shared_ptr<ServiceConnection> bound;
  {
    std::lock_guard lock(mutex_);
    bound = std::move(bound_);
  }
  // Taken off the register before the release call, so host API calls the service makes while
  // tearing the instance down find no effect under this id.
  if (id_ != 0) service_->removeInstance(id_);
  if (bound && !bound->ended && bound->channel) {
    (void)bound->channel->call(Op::ReleaseInstance, FxWireArgs{}.add(id_));
  }
}

// Must be called on an object already owned by a shared_ptr. A failure leaves the id registered;
// the destructor removes it.
bool ServiceEffect::create(std::string* reason) {
  // Registered before the service hears the id, because the instance may call host APIs while it
  // is being made and serve() looks it up by this id.
  id_ = service_->addInstance(shared_from_this());
  const auto connection = service_->connection(reason);
  return connection && makeIn(connection, reason);
}

// Used for the first making and for every later one, with the same id_, so the register needs no
// change after a restart. bound_ changes only on success: a failed attempt leaves a lost instance
// lost, and it can be tried again.
bool ServiceEffect::makeIn(const std::shared_ptr<ServiceConnection>& connection,
                           std::string* reason) {
  const FxCallResult made = connection->channel->call(
      Op::CreateInstance, FxWireArgs{}.add(id_).add(service_->options.effectClass));
  if (!made.ok) {
    *reason = made.failure;
    return false;
  }
  // The call went through, but the service may still have declined to make the instance.
  if (!made.reply.boolean(0)) {
    *reason = "the service did not make an instance of " + service_->options.effectClass;
    return false;
  }
  // Declared outside the block so that, if this is the last reference, the old channel is
  // destroyed after mutex_ is released.
  std::shared_ptr<ServiceConnection> previous;  // an ended one: let go outside the lock
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(bound_, connection);
  }
  return true;
}

// Also true before the first successful making, when nothing is bound.
bool ServiceEffect::instanceLost() const {
  std::lock_guard lock(mutex_);
  return !bound_ || bound_->ended;
}

bool ServiceEffect::recreateInstance(std::string* reason, bool* noService) {
  *noService = false;
  // An instance that still lives is left alone, so calling this for every effect after a loss does
  // no harm.
  if (!instanceLost()) return true;
  const auto connection = service_->connection(reason);
  // Only a missing connection counts as no service. If makeIn() fails, a service was there and
  // refused or failed this one instance, and noService stays false.
  if (!connection) {
    *noService = true;
    return false;
  }
  return makeIn(connection, reason);
}

// The way out for calls on a made instance. It works on its own copy of the binding: a
// recreateInstance() on another thread may swap bound_ meanwhile, but this call finishes on the
// connection it began with, which the copy keeps alive.
FxCallResult ServiceEffect::call(FxWireOp op, const FxWireArgs& args, std::span<const int> fds) {
  std::shared_ptr<ServiceConnection> bound;
  {
    std::lock_guard lock(mutex_);
    bound = bound_;
  }
  // Nothing is sent in either of the next two cases; the failure is returned at once with a reason
  // to show.
  if (!bound) return FxCallResult{false, {}, "the instance was never made"};
  if (bound->ended) {
    // A service that stays down says so, not how its last connection closed.
    if (service_->staysDown()) return FxCallResult{false, {}, EffectService::Impl::staysDownText()};
    return FxCallResult{false, {}, "it ended: " + bound->channel->closeReason()};
  }
  // Both conditions matter: a call can fail while the channel is still open, and then the service
  // can still end what it began.
  FxCallResult result = bound->channel->call(op, args, fds);
  // What the service began on the host inside this call (an undo group of a change it
  // handles) cannot be ended by it any more.
  if (!result.ok && bound->channel->isClosed()) endWhatThisThreadBegan();
  return result;
}

// Sets the pattern for the methods below. The current value is sent along, and so is whether the
// caller wants an error. In the reply, 0 is the effect's own result, then comes the out value if
// there is one, then the error, at 2 here and at 1 without an out value. If the call itself fails,
// the out value is not touched.
bool ServiceEffect::properties(FxProperties* properties, FxError* error) {
  const FxCallResult r =
      call(Op::Properties, FxWireArgs{}.add(id_).add(*properties).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  *properties = r.reply.properties(1);
  takeError(error, r.reply.error(2));
  return r.reply.boolean(0);
}

bool ServiceEffect::addParametersWithError(FxError* error) {
  const FxCallResult r = call(Op::AddParameters, FxWireArgs{}.add(id_).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_InvalidParameter, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

// The effect may call back into the host while it handles the change, so do not hold a lock that
// those host calls need.
bool ServiceEffect::parameterChanged(uint32_t parameterID, CMTime time, FxError* error) {
  const FxCallResult r = call(
      Op::ParameterChanged, FxWireArgs{}.add(id_).add(parameterID).add(time).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_InvalidParameter, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

// This method has no result or error to report through, so a failed call is dropped.
void ServiceEffect::pluginInstanceAddedToDocument() {
  (void)call(Op::AddedToDocument, FxWireArgs{}.add(id_));
}

bool ServiceEffect::pluginState(FxPluginStateData* pluginState, CMTime renderTime,
                                FxQuality quality, FxError* error) {
  const FxCallResult r = call(Op::PluginState, FxWireArgs{}
                                                   .add(id_)
                                                   .add(bytesOf(*pluginState))
                                                   .add(renderTime)
                                                   .add(uint32_t(quality))
                                                   .add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_PluginStateUnavailable, r.failure);
  // Refers into r, which lives to the end of the method. Absent bytes give the caller a null
  // state, present but empty ones a non-null empty state.
  const FxWireBytes& bytes = r.reply.bytes(1);
  *pluginState = bytes ? std::make_shared<const std::vector<uint8_t>>(*bytes) : nullptr;
  takeError(error, r.reply.error(2));
  return r.reply.boolean(0);
}

bool ServiceEffect::destinationImageRect(FxRect* destinationImageRect,
                                         const FxImageTiles& sourceImages,
                                         const std::shared_ptr<FxImageTile>& destinationImage,
                                         const FxPluginStateData& pluginState, CMTime renderTime,
                                         FxError* error) {
  // Declared before the arguments and kept to the return, so the descriptors are open until the
  // reply is in.
  TileShare share;
  FxWireArgs args;
  args.add(id_).add(*destinationImageRect).add(share.add(sourceImages));
  args.add(share.addOne(destinationImage)).add(bytesOf(pluginState)).add(renderTime);
  args.add(error != nullptr);
  // Checked once both the sources and the destination are added; otherwise the effect would get a
  // tile whose surface is missing.
  if (!share.ok()) return failed(error, kFxError_RenderFailed, "a surface could not be shared");
  const FxCallResult r = call(Op::DestinationImageRect, args, share.fds());
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  *destinationImageRect = r.reply.rect(1);
  takeError(error, r.reply.error(2));
  return r.reply.boolean(0);
}

bool ServiceEffect::sourceTileRect(FxRect* sourceTileRect, uint32_t sourceImageIndex,
                                   const FxImageTiles& sourceImages, FxRect destinationTileRect,
                                   const std::shared_ptr<FxImageTile>& destinationImage,
                                   const FxPluginStateData& pluginState, CMTime renderTime,
                                   FxError* error) {
  TileShare share;
  FxWireArgs args;
  // sourceImageIndex counts null sources too, which works because add() keeps their places.
  args.add(id_).add(*sourceTileRect).add(sourceImageIndex).add(share.add(sourceImages));
  args.add(destinationTileRect).add(share.addOne(destinationImage)).add(bytesOf(pluginState));
  args.add(renderTime).add(error != nullptr);
  if (!share.ok()) return failed(error, kFxError_RenderFailed, "a surface could not be shared");
  const FxCallResult r = call(Op::SourceTileRect, args, share.fds());
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  *sourceTileRect = r.reply.rect(1);
  takeError(error, r.reply.error(2));
  return r.reply.boolean(0);
}

// The reply carries only the result and the error. The pixels do not come back in it: the effect
// draws into the destination's surface, which both processes share through its descriptor.
bool ServiceEffect::renderDestinationImage(const std::shared_ptr<FxImageTile>& destinationImage,
                                           const FxImageTiles& sourceImages,
                                           const FxPluginStateData& pluginState, CMTime renderTime,
                                           FxError* error) {
  TileShare share;
  FxWireArgs args;
  args.add(id_).add(share.add(sourceImages)).add(share.addOne(destinationImage));
  args.add(bytesOf(pluginState)).add(renderTime).add(error != nullptr);
  if (!share.ok()) return failed(error, kFxError_RenderFailed, "a surface could not be shared");
  const FxCallResult r = call(Op::RenderDestinationImage, args, share.fds());
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

// The host's proposed range goes out with the input range and is replaced by the effect's answer,
// even when the effect's result is false.
bool ServiceEffect::desiredAnalysisTimeRange(CMTimeRange* desiredRange, CMTimeRange inputTimeRange,
                                             FxError* error) {
  const FxCallResult r =
      call(Op::DesiredAnalysisTimeRange,
           FxWireArgs{}.add(id_).add(*desiredRange).add(inputTimeRange).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  *desiredRange = r.reply.timeRange(1);
  takeError(error, r.reply.error(2));
  return r.reply.boolean(0);
}

bool ServiceEffect::setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                              FxError* error) {
  const FxCallResult r =
      call(Op::SetupAnalysis,
           FxWireArgs{}.add(id_).add(timeRange).add(frameDuration).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

// A null frame is sent as an empty list and leaves it to the effect to answer.
bool ServiceEffect::analyzeFrame(const std::shared_ptr<FxImageTile>& frame, CMTime time,
                                 FxError* error) {
  TileShare share;
  FxWireArgs args;
  args.add(id_).add(share.addOne(frame)).add(time).add(error != nullptr);
  if (!share.ok()) return failed(error, kFxError_RenderFailed, "a surface could not be shared");
  const FxCallResult r = call(Op::AnalyzeFrame, args, share.fds());
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

// A false result means either that the call failed or that the effect said no; the error tells
// them apart, as a failed call carries the service's reason.
bool ServiceEffect::cleanupAnalysis(FxError* error) {
  const FxCallResult r = call(Op::CleanupAnalysis, FxWireArgs{}.add(id_).add(error != nullptr));
  if (!r.ok) return failed(error, kFxError_RenderFailed, r.failure);
  takeError(error, r.reply.error(1));
  return r.reply.boolean(0);
}

}  // namespace TarvelHost
