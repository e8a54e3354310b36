// The instance's copy of the After Effects comp list, fetched on the watch's schedule, when the
// instance joins a document and when a Send ends.
#include <tarvel/effect/TarvelAbsoluteTime.h>
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/link/TarvelFrameClient.h>
#include <tarvel/menu/TarvelCompListDocument.h>
#include <tarvel/watch/TarvelRevisionGate.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

}  // namespace

void TarvelFCPPlugIn::tarvelRefreshCompList() {
  // While the revision gate holds After Effects for busy, no request at all: the watches of
  // many clips would otherwise pile connection attempts onto it.
  if (TarvelAbsoluteTime() < gTarvelBusyUntil.load()) return;

  char reason[256] = {};
  const std::unique_ptr<char, FreeText> text(TarvelListCompsJSON(reason, sizeof reason));
  // A list that cannot be fetched changes nothing; a later refresh tries again.
  if (!text) return;

  // This runs on the watch queue too, where nothing above would catch: memory running out ends
  // the refresh with nothing changed, or the session alone.
  try {
    std::optional<TarvelCompListDocument> list = TarvelReadCompListDocument(text.get());
    if (!list) return;
    {
      std::lock_guard lock(instanceLock_);
      setAeSession(list->session);
    }
    // A new session alone leaves the menu as it is: only names or project change the entries.
    std::lock_guard lock(instanceLock_);
    const TarvelOptionalStrings comps = aeComps();
    const TarvelOptionalString project = aeProject();
    if (!comps || *comps != list->names || !project || *project != list->project) {
      setAeComps(std::move(list->names));
      setAeProject(std::move(list->project));
      setChoicesDirty(true);
    }
  } catch (...) {
  }
}
