// A Send failure: kept in sendStatus (the first failure of a Send stays) and shown in the comp
// menu once the bump it queues has rebuilt the menu.
#include <tarvel/effect/TarvelCountedLines.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>

#include <tarvel/log/SystemLog.h>

#include <mutex>

void TarvelFCPPlugIn::tarvelSendFailed(const std::string& reason) {
  {
    std::lock_guard lock(instanceLock_);
    tarvelKeepSendFailure(reason);
    setChoicesDirty(true);
  }
  Log::systemLog("%s%s", kTarvelLineSendFailed, reason.c_str());
  tarvelQueueBump();
}

void TarvelFCPPlugIn::tarvelKeepSendFailure(const std::string& reason) {
  std::lock_guard lock(instanceLock_);
  const TarvelOptionalString status = sendStatus();
  if (!status || status->empty()) setSendStatus(reason);
}
