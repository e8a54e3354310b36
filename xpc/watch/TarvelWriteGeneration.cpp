// Writing a generation into the clip's "Generation" parameter.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelParameters.h>

#include <tarvel/log/SystemLog.h>

void TarvelFCPPlugIn::tarvelWriteGeneration(int32_t generation, const std::string& comp,
                                            CMTime time, FxParameterRetrievalAPI_v6& getAPI,
                                            FxParameterSettingAPI_v5& setAPI) {
  if (generation == 0) return;
  int32_t cur = 0;
  (void)getAPI.getIntValue(&cur, kTarvelParamGeneration, time);
  if (cur != generation) {
    const bool set = setAPI.setIntValue(generation, kTarvelParamGeneration, time);
    // Only the value read back counts: a host may answer YES and keep the old one.
    (void)getAPI.getIntValue(&cur, kTarvelParamGeneration, time);
    Log::systemLog("TARVELFCP watch bump ->%d set=%d read=%d inst=%p", generation, set ? 1 : 0, cur,
                   static_cast<const void*>(this));
    // Not recorded: a later bump writes again.
    if (cur != generation) return;
  }
  setAppliedTarget(generation);
  setAppliedComp(comp);
}
