// Placeholders for the watch and the bump while they are being built: nothing is watched.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/watch/TarvelRevisionGate.h>

std::atomic<double> gTarvelBusyUntil{0.0};

void TarvelFCPPlugIn::tarvelWatchTick() {}
void TarvelFCPPlugIn::tarvelQueueBump() {}
void TarvelFCPPlugIn::tarvelBump() {}
int32_t TarvelFCPPlugIn::tarvelTargetNowForComp(const TarvelOptionalString&,
                                                const TarvelOptionalString&) {
  return 0;
}
void TarvelFCPPlugIn::tarvelWriteGeneration(int32_t, const std::string&, CMTime,
                                            FxParameterRetrievalAPI_v6&,
                                            FxParameterSettingAPI_v5&) {}
