#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>

#include <tarvel/dispatch/DispatchTimerSource.h>
#include <tarvel/log/SystemLog.h>

std::shared_ptr<TarvelFCPPlugIn> TarvelFCPPlugIn::initWithAPIManager(
    const std::shared_ptr<PROAPIAccessing>& apiManager) {
  std::shared_ptr<TarvelFCPPlugIn> self;
  const bool made = tarvelHostCall(nullptr, TarvelHostError::none(), [&] {
    self = std::make_shared<TarvelFCPPlugIn>(Token{});
    self->setApiManager(apiManager);
    Log::systemLog("TARVELFCP init inst=%p", static_cast<const void*>(self.get()));
    return true;
  });
  return made ? self : nullptr;
}

TarvelFCPPlugIn::TarvelFCPPlugIn(Token) {}

TarvelFCPPlugIn::~TarvelFCPPlugIn() {
  // Neither step may end the teardown: the host is dropping the instance.
  (void)tarvelHostCall(nullptr, TarvelHostError::none(), [this] {
    Log::systemLog("TARVELFCP dealloc inst=%p", static_cast<const void*>(this));
    return true;
  });
  // A tick that is running now holds its own reference to the instance, so this runs only
  // once no tick (and no bump) is using it; cancelling stops later ones. Should the cancel fail
  // (memory running out), the timer's last reference, which goes with the field, cancels it.
  (void)tarvelHostCall(nullptr, TarvelHostError::none(), [this] {
    if (const TarvelTimerRef timer = watchTimer()) timer->cancel();
    return true;
  });
}

bool TarvelFCPPlugIn::properties(FxProperties* properties, FxError* error) {
  // Out of memory: no dictionary to hand over, and nothing more to say.
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    Log::systemLog("TARVELFCP properties queried");
    if (properties != nullptr) {
      *properties = FxProperties{
          {"MayRemapTime", FxPropertyValue(false)},
          {"PixelTransformSupport", FxPropertyValue(int64_t{3})},
          {"VariesWhenParamsAreStatic", FxPropertyValue(true)},
      };
    }
    return true;
  });
}
