// Placeholders for the Send pass while it is being built: the analysis calls answer as an
// effect without them does.
#include <tarvel/effect/TarvelFCPPlugIn.h>

void TarvelFCPPlugIn::tarvelStartSendWithProject(const TarvelOptionalString&) {}
void TarvelFCPPlugIn::tarvelSendFailed(const std::string&) {}
bool TarvelFCPPlugIn::desiredAnalysisTimeRange(CMTimeRange* desiredRange,
                                               CMTimeRange inputTimeRange, FxError* error) {
  return FxAnalyzer::desiredAnalysisTimeRange(desiredRange, inputTimeRange, error);
}
bool TarvelFCPPlugIn::setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                                FxError* error) {
  return FxAnalyzer::setupAnalysisForTimeRange(timeRange, frameDuration, error);
}
