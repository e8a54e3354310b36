// The start of a Send: the host is asked for a forward analysis pass, which renders the clip's
// frames and hands them to the effect's analysis methods.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/menu/TarvelErrorDescription.h>
#include <tarvel/send/TarvelSendNames.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

namespace {

// Which rendering the pass gets; its meaning is the host's.
constexpr FxAnalysisLocation kSendAnalysisLocation = 1;

}  // namespace

void TarvelFCPPlugIn::tarvelStartSendWithProject(const TarvelOptionalString& project) {
  {
    // A failure line still in the menu goes at the next bump.
    std::lock_guard lock(instanceLock_);
    setSendStatus(std::nullopt);
    setChoicesDirty(true);
  }
  // One Send at a time: only the cleanup of the pass clears this.
  if (sendRequested()) {
    Log::systemLog("TARVELFCP send: already requested");
    return;
  }
  if (!project || project->empty()) {
    tarvelSendFailed("open and save a project in After Effects");
    return;
  }
  const auto manager = apiManager();
  const auto analysisAPI = manager ? manager->apiForProtocol<FxAnalysisAPI>() : nullptr;
  if (!analysisAPI) {
    tarvelSendFailed("Final Cut did not offer frame analysis");
    return;
  }
  setSendFolder(TarvelSendFolderForProject(*project));

  FxError hostError;
  const bool ok = analysisAPI->startForwardAnalysis(kSendAnalysisLocation, &hostError);
  setSendRequested(ok);
  // The host's error object, when it gave one: a domain marks one as written.
  std::optional<FxError> refusal;
  if (!hostError.domain.empty() || hostError.code != 0 || !hostError.message.empty()) {
    refusal = hostError;
  }
  if (!ok) {
    tarvelSendFailed(refusal && !refusal->message.empty() ? std::string(refusal->message.view())
                                                          : "Final Cut refused the analysis pass");
  }
  Log::systemLog("TARVELFCP send: start forward analysis ok=%d err=%s state=%lu", ok ? 1 : 0,
                 TarvelErrorDescription(refusal).c_str(),
                 static_cast<unsigned long>(analysisAPI->analysisStateForEffect()));
}
