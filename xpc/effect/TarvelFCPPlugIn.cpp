#include "TarvelFCPPlugIn.h"

#include <DispatchTimerSource.h>
#include <SystemLog.h>

#include <cstdlib>
#include <exception>

std::shared_ptr<TarvelFCPPlugIn> TarvelFCPPlugIn::initWithAPIManager(
    const std::shared_ptr<PROAPIAccessing>& apiManager) {
  try {
    auto self = std::make_shared<TarvelFCPPlugIn>(Token{});
    self->setApiManager(apiManager);
    Log::systemLog("TARVELFCP init inst=%p", static_cast<const void*>(self.get()));
    return self;
  } catch (...) {
    return nullptr;
  }
}

TarvelFCPPlugIn::TarvelFCPPlugIn(Token) {}

TarvelFCPPlugIn::~TarvelFCPPlugIn() {
  try {
    Log::systemLog("TARVELFCP dealloc inst=%p", static_cast<const void*>(this));
  } catch (...) {
    // Out of memory for the line: the teardown goes on without it.
  }

  // A tick that is running now holds its own reference to the instance, so this runs only
  // once no tick (and no bump) is using it; cancelling stops later ones.
  if (const TarvelTimerRef timer = watchTimer()) {
    timer->cancel();
    watchTimer_.clear();
  }

  frameKey_.clear();
  watchComp_.clear();
  watchProject_.clear();
  appliedComp_.clear();
  seenComp_.clear();
  aeComps_.clear();
  aeProject_.clear();
  compChoices_.clear();
  sendFolder_.clear();
  sendWriter_.clear();
  sendInput_.clear();
  sendAdaptor_.clear();
  sendName_.clear();
  sendPath_.clear();
  pendingLinkComp_.clear();
  pendingLinkProject_.clear();
  sendStatus_.clear();

  if (float* pixels = framePixels()) {
    setFramePixels(nullptr);
    std::free(pixels);
  }
}

bool TarvelFCPPlugIn::properties(FxProperties* properties, FxError*) {
  Log::systemLog("TARVELFCP properties queried");
  if (properties == nullptr) return true;
  try {
    *properties = FxProperties{
        {"MayRemapTime", FxPropertyValue(false)},
        {"PixelTransformSupport", FxPropertyValue(int64_t{3})},
        {"VariesWhenParamsAreStatic", FxPropertyValue(true)},
    };
    return true;
  } catch (...) {
    return false;  // out of memory: no dictionary to hand over
  }
}
