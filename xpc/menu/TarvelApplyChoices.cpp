// Hands the popup entries to the host when they changed, and files them in the process's menu
// table under a new key that the clip then carries in parameter 1.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelErrorDescription.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

namespace {

// An undo group of the apply's own, ended on every way out once it opened.
class RefreshGroup {
 public:
  RefreshGroup(const std::shared_ptr<PROAPIAccessing>& manager, bool wanted) {
    if (!wanted || !manager) return;
    undo_ = manager->apiForProtocol<FxUndoAPI>();
    if (undo_ && !undo_->startUndoGroup("Tarvel Refresh")) undo_.reset();
  }
  ~RefreshGroup() {
    if (undo_) undo_->endUndoGroup();
  }
  RefreshGroup(const RefreshGroup&) = delete;
  RefreshGroup& operator=(const RefreshGroup&) = delete;

 private:
  std::shared_ptr<FxUndoAPI> undo_;  // set while the group is open
};

}  // namespace

bool TarvelFCPPlugIn::tarvelApplyChoicesWithCurrent(const TarvelOptionalString& current,
                                                    bool undoGroup) {
  const auto manager = apiManager();
  const auto dynamicAPI = manager ? manager->apiForProtocol<FxDynamicParameterAPI_v3>() : nullptr;
  const auto setAPI = manager ? manager->apiForProtocol<FxParameterSettingAPI_v5>() : nullptr;
  if (!dynamicAPI || !setAPI) {
    Log::systemLog("TARVELFCP choices: no dynamic api");
    return false;
  }

  // Called from the bump queue as well as from host methods: memory running out is a popup not
  // brought up to date, which the caller retries.
  try {
    TarvelOptionalStrings comps;
    TarvelOptionalString status;
    {
      std::lock_guard lock(instanceLock_);
      comps = aeComps();
      status = sendStatus();
    }
    std::vector<std::string> entries = TarvelMenuEntriesFor(current, comps, status);
    {
      // Unchanged entries reach the host not at all: the bump applies whenever choices are
      // dirty, and only entries that really changed are worth an undo step and a new key.
      std::lock_guard lock(instanceLock_);
      const TarvelOptionalStrings applied = compChoices();
      if (applied && *applied == entries) return true;
    }

    std::optional<FxError> popupError;
    {
      RefreshGroup group(manager, undoGroup);
      popupError = dynamicAPI->setPopupMenuParameter(kTarvelParamComp, entries, 0);
      // Refused entries are filed and recorded all the same, so that the same entries next time
      // return at once instead of asking the host again.
      const int64_t key = TarvelFileMenu(entries);
      {
        // Recorded before the clip carries the key: the change of parameter 1 that the host
        // delivers then finds the popup and its key agreeing.
        std::lock_guard lock(instanceLock_);
        setCompChoices(entries);
        setMenuKey(key);
        ownMenuKeys_.insert(key);
      }
      (void)setAPI->setFloatValue(TarvelMenuKeyValue(key), kTarvelParamBrightness, kCMTimeZero);
      int32_t value = -1;
      if (const auto getAPI = manager->apiForProtocol<FxParameterRetrievalAPI_v6>()) {
        (void)getAPI->getIntValue(&value, kTarvelParamComp, kCMTimeZero);
      }
      if (value != 0) (void)setAPI->setIntValue(0, kTarvelParamComp, kCMTimeZero);
    }
    const size_t count = entries.size();
    Log::systemLog("TARVELFCP choices inst=%p count=%lu err=%s", static_cast<const void*>(this),
                   static_cast<unsigned long>(count), TarvelErrorDescription(popupError).c_str());
    return !popupError;
  } catch (...) {
    return false;
  }
}

bool TarvelFCPPlugIn::tarvelRebuildChoicesWithCurrent(const TarvelOptionalString& current) {
  {
    std::lock_guard lock(instanceLock_);
    setCompChoices(std::nullopt);
  }
  return tarvelApplyChoicesWithCurrent(current, false);
}
