// Placeholders for the comp menu while it is being built: no menu, picks do nothing.
#include <tarvel/effect/TarvelFCPPlugIn.h>

void TarvelFCPPlugIn::tarvelRefreshCompList() {}
bool TarvelFCPPlugIn::tarvelApplyChoicesWithCurrent(const TarvelOptionalString&, bool) {
  return true;
}
void TarvelFCPPlugIn::pluginInstanceAddedToDocument() {}
bool TarvelFCPPlugIn::parameterChanged(uint32_t, CMTime, FxError*) { return true; }
