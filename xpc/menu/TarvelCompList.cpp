// The instance's copy of the After Effects comp list, fetched on the watch's schedule, when the
// instance joins a document and when a Send ends.
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/menu/TarvelSharedCompList.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <memory>
#include <mutex>

void TarvelFCPPlugIn::tarvelRefreshCompList() {
  // While the revision gate holds After Effects for busy, no request at all: the watches of
  // many clips would otherwise pile connection attempts onto it.
  if (TarvelAbsoluteTime() < gTarvelBusyUntil.load()) return;

  // This runs on the watch queue too, where nothing above would catch: memory running out ends
  // the refresh with nothing changed, or the session alone.
  try {
    TarvelOptionalString linkedProject;
    {
      std::lock_guard lock(instanceLock_);
      linkedProject = watchProject();
    }
    uint64_t taken = compListTaken();
    const std::shared_ptr<const std::optional<TarvelCompListDocument>> shared =
        TarvelSharedCompList(linkedProject.value_or(""), taken);
    setCompListTaken(taken);
    // A list that cannot be fetched, or is not an object, changes nothing.
    if (!shared || !*shared) return;
    const TarvelCompListDocument& list = **shared;
    {
      std::lock_guard lock(instanceLock_);
      setAeSession(list.session);
    }
    // A new session alone leaves the menu as it is: only names or project change the entries.
    std::lock_guard lock(instanceLock_);
    const TarvelOptionalStrings comps = aeComps();
    const TarvelOptionalString project = aeProject();
    if (!comps || *comps != list.names || !project || *project != list.project) {
      setAeComps(list.names);
      setAeProject(list.project);
      setChoicesDirty(true);
    }
  } catch (...) {
  }
}
