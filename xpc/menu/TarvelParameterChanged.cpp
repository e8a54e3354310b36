// Picks in the "Comp" popup. Every entry but the first is a command: a comp name links the clip
// to that comp, the Send entry starts a Send, the failure line dismisses the failure. The pick
// is resolved against the entries filed under the menu key the clip carries in parameter 1,
// which are the entries the clip was showing, not whatever the popup was rebuilt to since.
//
// Each filed list acts once: after a command the popup is rebuilt under a fresh key, and a pick
// resolved against a spent key is refused. Every command first sets the popup back to its first
// entry, then writes the rest; a host that undoes one write at a time restores the key before
// it brings the picked index back, so the index meets a spent key and never acts again.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

namespace {

bool watchedByTheMenu(uint32_t parameterID) {
  return parameterID == kTarvelParamComp || parameterID == kTarvelParamBrightness ||
         parameterID == kTarvelParamAEComp;
}

}  // namespace

bool TarvelFCPPlugIn::parameterChanged(uint32_t parameterID, CMTime time, FxError*) {
  if (!watchedByTheMenu(parameterID)) return true;
  // Nothing here is reported to the host, memory running out included: the pick is dropped
  // and the user picks again.
  try {
    const auto manager = apiManager();
    const auto getAPI = manager ? manager->apiForProtocol<FxParameterRetrievalAPI_v6>() : nullptr;
    const auto setAPI = manager ? manager->apiForProtocol<FxParameterSettingAPI_v5>() : nullptr;
    if (!getAPI || !setAPI) return true;
    if (parameterID != kTarvelParamComp) {
      tarvelResyncPopup(parameterID, time, *getAPI);
      return true;
    }

    int32_t index = 0;
    (void)getAPI->getIntValue(&index, kTarvelParamComp, time);
    TarvelMenuEntries list;
    TarvelOptionalString project;
    {
      std::lock_guard lock(instanceLock_);
      if (TarvelOptionalStrings own = compChoices()) {
        list = std::make_shared<const std::vector<std::string>>(std::move(*own));
      }
      project = aeProject();
    }
    double brightness = 1.0;
    (void)getAPI->getFloatValue(&brightness, kTarvelParamBrightness, time);
    const int64_t key = TarvelMenuKeyFromValue(brightness);

    // The pick is not carried out; the popup goes back to its first entry and is rebuilt
    // around the linked comp under a key of this run, and the user picks again.
    auto linkedComp = [&] {
      TarvelOptionalString linked;
      (void)getAPI->getStringParameterValue(&linked, kTarvelParamAEComp);
      return linked.value_or(std::string());
    };
    auto refuse = [&] {
      (void)setAPI->setIntValue(0, kTarvelParamComp, time);
      (void)tarvelRebuildChoicesWithCurrent(linkedComp());
    };
    if (key != kTarvelNoMenuKey) {
      list = TarvelFiledMenu(key);
      if (!list) {
        // A key of an earlier run of the service, or a value nobody filed.
        Log::systemLog("TARVELFCP comp choice refused: unknown menu key %ld inst=%p",
                       static_cast<long>(key), static_cast<const void*>(this));
        refuse();
        return true;
      }
    }

    if (!list || index < 1 || static_cast<size_t>(index) >= list->size()) return true;
    const std::string& entry = (*list)[static_cast<size_t>(index)];
    if (key != kTarvelNoMenuKey && !TarvelUseMenuKey(key)) {
      Log::systemLog("TARVELFCP comp choice refused: menu key %ld has acted already inst=%p",
                     static_cast<long>(key), static_cast<const void*>(this));
      refuse();
      return true;
    }

    // The commands come first, so a comp named like one of them cannot be chosen. Each ends
    // with the popup rebuilt under a fresh key, the spent one no longer the clip's.
    if (entry.starts_with(kTarvelSendFailedPrefix)) {
      (void)setAPI->setIntValue(0, kTarvelParamComp, time);
      {
        std::lock_guard lock(instanceLock_);
        setSendStatus(std::nullopt);
      }
      (void)tarvelRebuildChoicesWithCurrent(linkedComp());
      return true;
    }
    if (entry == kTarvelSendEntry) {
      (void)setAPI->setIntValue(0, kTarvelParamComp, time);
      tarvelStartSendWithProject(project);
      (void)tarvelRebuildChoicesWithCurrent(linkedComp());
      return true;
    }

    // A comp: linked with this instance's project, even when the entries were filed by another
    // instance. The popup goes back to its first entry before anything else changes, as for
    // the commands: a host that undoes one write at a time then restores the spent key before
    // the picked index, and the index is refused.
    (void)setAPI->setIntValue(0, kTarvelParamComp, time);
    const std::string projectValue = project.value_or(std::string());
    (void)setAPI->setStringParameterValue(entry, kTarvelParamAEComp);
    (void)setAPI->setStringParameterValue(projectValue, kTarvelParamAEProject);
    {
      std::lock_guard lock(instanceLock_);
      setWatchComp(entry);
      setWatchProject(projectValue);
    }
    (void)tarvelRebuildChoicesWithCurrent(entry);
    const int32_t generation = tarvelTargetNowForComp(entry, project);
    tarvelWriteGeneration(generation, entry, time, *getAPI, *setAPI);
    Log::systemLog("TARVELFCP comp chosen inst=%p index=%d", static_cast<const void*>(this), index);
    tarvelStartBumper();
  } catch (...) {
  }
  return true;
}
