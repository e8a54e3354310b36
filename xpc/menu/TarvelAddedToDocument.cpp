// The host added the instance to a document: its menu is built around the clip's linked comp
// and its watch follows that comp from now on.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/effect/TarvelParameters.h>

#include <tarvel/fxplug/FxParameterAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

void TarvelFCPPlugIn::pluginInstanceAddedToDocument() {
  (void)tarvelHostCall(nullptr, TarvelHostError::none(), [&] {
    const auto manager = apiManager();
    const auto getAPI = manager ? manager->apiForProtocol<FxParameterRetrievalAPI_v6>() : nullptr;
    if (!getAPI) {
      // The render state starts the watch later.
      Log::systemLog("TARVELFCP added inst=%p no get api", static_cast<const void*>(this));
      return false;
    }
    TarvelOptionalString comp;
    TarvelOptionalString project;
    (void)getAPI->getStringParameterValue(&comp, kTarvelParamAEComp);
    (void)getAPI->getStringParameterValue(&project, kTarvelParamAEProject);
    Log::systemLog("TARVELFCP added inst=%p comp=%s", static_cast<const void*>(this),
                   comp ? comp->c_str() : "(null)");

    tarvelRefreshCompList();
    const std::string linked = comp.value_or(std::string());
    const bool ok = tarvelApplyChoicesWithCurrent(linked);
    {
      std::lock_guard lock(instanceLock_);
      setChoicesDirty(!ok);
      setWatchComp(linked);
      setWatchProject(project.value_or(std::string()));
    }
    tarvelStartBumper();
    return true;
  });
}
