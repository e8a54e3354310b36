// Picks in the "Comp" popup. Every entry but the first is a command: a comp name links the clip
// to that comp, the Send entry starts a Send, the failure line dismisses the failure. The pick
// is resolved against the entries filed under the menu key the clip carries in parameter 1,
// which are the entries the clip was showing, not whatever the popup was rebuilt to since.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>
#include <tarvel/menu/TarvelMenuEntries.h>
#include <tarvel/menu/TarvelMenuKey.h>
#include <tarvel/menu/TarvelMenuTable.h>

#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

bool TarvelFCPPlugIn::parameterChanged(uint32_t parameterID, CMTime time, FxError*) {
  if (parameterID != kTarvelParamComp) return true;
  // Nothing here is reported to the host, memory running out included: the pick is dropped
  // and the user picks again.
  try {
    const auto manager = apiManager();
    const auto getAPI = manager ? manager->apiForProtocol<FxParameterRetrievalAPI_v6>() : nullptr;
    const auto setAPI = manager ? manager->apiForProtocol<FxParameterSettingAPI_v5>() : nullptr;
    if (!getAPI || !setAPI) return true;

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

    if (key != kTarvelNoMenuKey) {
      list = TarvelFiledMenu(key);
      if (!list) {
        // A key of an earlier run of the service, or a value nobody filed: the pick cannot be
        // resolved. The menu is rebuilt around the linked comp under a key of this run.
        Log::systemLog("TARVELFCP comp choice refused: unknown menu key %ld inst=%p",
                       static_cast<long>(key), static_cast<const void*>(this));
        (void)setAPI->setIntValue(0, kTarvelParamComp, time);
        TarvelOptionalString linked;
        (void)getAPI->getStringParameterValue(&linked, kTarvelParamAEComp);
        {
          // Otherwise the apply could find its entries unchanged and leave the key alone.
          std::lock_guard lock(instanceLock_);
          setCompChoices(std::nullopt);
        }
        (void)tarvelApplyChoicesWithCurrent(linked.value_or(std::string()), false);
        return true;
      }
    }

    if (!list || index < 1 || static_cast<size_t>(index) >= list->size()) return true;
    const std::string& entry = (*list)[static_cast<size_t>(index)];

    // The commands come first, so a comp named like one of them cannot be chosen.
    if (entry.starts_with(kTarvelSendFailedPrefix)) {
      (void)setAPI->setIntValue(0, kTarvelParamComp, time);
      {
        std::lock_guard lock(instanceLock_);
        setSendStatus(std::nullopt);
      }
      (void)tarvelApplyChoicesWithCurrent(list->front(), false);
      return true;
    }
    if (entry == kTarvelSendEntry) {
      (void)setAPI->setIntValue(0, kTarvelParamComp, time);
      tarvelStartSendWithProject(project);
      return true;
    }

    // A comp: linked with this instance's project, even when the entries were filed by another
    // instance.
    const std::string projectValue = project.value_or(std::string());
    (void)setAPI->setStringParameterValue(entry, kTarvelParamAEComp);
    (void)setAPI->setStringParameterValue(projectValue, kTarvelParamAEProject);
    {
      std::lock_guard lock(instanceLock_);
      setWatchComp(entry);
      setWatchProject(projectValue);
    }
    (void)tarvelApplyChoicesWithCurrent(entry, false);
    const int32_t generation = tarvelTargetNowForComp(entry, project);
    tarvelWriteGeneration(generation, entry, time, *getAPI, *setAPI);
    Log::systemLog("TARVELFCP comp chosen inst=%p index=%d", static_cast<const void*>(this), index);
    tarvelStartBumper();
  } catch (...) {
  }
  return true;
}
