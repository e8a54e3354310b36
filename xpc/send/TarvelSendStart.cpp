// The start of a Send: the host is asked for a forward analysis pass, which renders the clip's
// frames and hands them to the effect's analysis methods.
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/menu/TarvelErrorDescription.h>
#include <tarvel/send/TarvelSendNames.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <mutex>

namespace {

// Which rendering the pass gets; its meaning is the host's.
constexpr FxAnalysisLocation kSendAnalysisLocation = 1;
// A pass the host accepted and has not begun this long after counts as refused.
constexpr double kPassBeginSeconds = 30.0;

}  // namespace

void TarvelFCPPlugIn::tarvelStartSendWithProject(const TarvelOptionalString& project) {
  // One Send at a time, until its cleanup has returned: a second pick neither starts another
  // nor touches the status of the one that runs.
  if (sendUnderWay() && !tarvelEndSendNeverBegun()) {
    Log::systemLog("TARVELFCP send: already requested");
    return;
  }
  {
    // A failure line still in the menu goes at the next bump.
    std::lock_guard lock(instanceLock_);
    setSendStatus(std::nullopt);
    setChoicesDirty(true);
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
  setSendBegun(false);
  setSendRequestedAt(TarvelAbsoluteTime());
  const bool ok = analysisAPI->startForwardAnalysis(kSendAnalysisLocation, &hostError);
  setSendRequested(ok);
  setSendUnderWay(ok);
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

bool TarvelFCPPlugIn::tarvelEndSendNeverBegun() {
  {
    // One look and one end under the lock: the watch and a pick may ask at the same moment.
    std::lock_guard lock(instanceLock_);
    if (!sendRequested() || sendBegun() ||
        TarvelAbsoluteTime() - sendRequestedAt() < kPassBeginSeconds) {
      return false;
    }
    setSendRequested(false);
    setSendUnderWay(false);
  }
  tarvelSendFailed("Final Cut did not begin the analysis pass");
  return true;
}
