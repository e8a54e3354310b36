// The popup and its key after an undo or redo. A host restores parameters 1 and 3 as they were,
// never the entries the popup shows, so the clip can carry a key whose entries the popup no
// longer shows, or a key whose entries have acted already. Either way a pick would not do what
// the popup says; the popup is rebuilt around the linked comp under a fresh key. This runs
// inside the host's change notification, so an editor keeps the rebuild with the step that was
// undone or redone instead of making a step of it.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

void TarvelFCPPlugIn::tarvelResyncPopup(uint32_t changedID, CMTime time,
                                        FxParameterRetrievalAPI_v6& getAPI) {
  double brightness = 1.0;
  (void)getAPI.getFloatValue(&brightness, kTarvelParamBrightness, time);
  const int64_t key = TarvelMenuKeyFromValue(brightness);
  TarvelOptionalString linked;
  (void)getAPI.getStringParameterValue(&linked, kTarvelParamAEComp);
  const std::string first =
      linked && !linked->empty() ? *linked : std::string(kTarvelChooseCompEntry);

  TarvelOptionalStrings shown;
  int64_t shownKey = 0;
  bool ownKey = false;
  {
    std::lock_guard lock(instanceLock_);
    shown = compChoices();
    shownKey = menuKey();
    ownKey = ownMenuKeys_.count(key) != 0;
  }
  // An instance that never built its menu has nothing to agree with yet.
  if (!shown) return;
  bool agrees = true;
  if (changedID == kTarvelParamAEComp) {
    agrees = !shown->empty() && shown->front() == first;
  } else if (key != shownKey) {
    // Another of this instance's keys is back (an undo or redo), or a key whose entries acted.
    // A key another instance filed (a clip copied with its parameters) is left to resolve
    // against that instance's entries, and no key at all against this instance's own.
    agrees = !ownKey && !TarvelMenuKeyUsed(key);
  } else {
    agrees = !TarvelMenuKeyUsed(key);
  }
  if (agrees) return;
  Log::systemLog(
      "TARVELFCP choices: popup of key %ld first=\"%s\" does not match key %ld comp=\"%s\", "
      "rebuilt inst=%p",
      static_cast<long>(shownKey), shown->empty() ? "" : shown->front().c_str(),
      static_cast<long>(key), first.c_str(), static_cast<const void*>(this));
  (void)tarvelRebuildChoicesWithCurrent(linked.value_or(std::string()));
}
