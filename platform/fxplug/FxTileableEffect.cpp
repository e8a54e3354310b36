/*
 * Gives the default answers to effect and analyzer calls. The two notifications are accepted
 * without any work, while the rectangle, render and analysis calls fail through one shared helper
 * that names the call in the error.
 */
#include <tarvel/fxplug/FxTileableEffect.h>

namespace {

bool notImplemented(FxError* error, const char* call) {
  // For sourceTileRect the message reads "sourceTileRect is not implemented by this effect", with
  // code 99. A null error is accepted, and the result is false either way.
  FxSetPlugError(error, kFxError_NotImplemented,
                 std::string(call) + " is not implemented by this effect");
  return false;
}

}  // namespace

// Succeeds, unlike the calls below, and leaves the error untouched.
bool FxTileableEffect::parameterChanged(uint32_t, CMTime, FxError*) { return true; }

void FxTileableEffect::pluginInstanceAddedToDocument() {}

bool FxTileableEffect::destinationImageRect(FxRect*, const FxImageTiles&,
                                            const std::shared_ptr<FxImageTile>&,
                                            const FxPluginStateData&, CMTime, FxError* error) {
  // The rectangle is not written, so it means nothing to the caller after a false result.
  return notImplemented(error, "destinationImageRect");
}

bool FxTileableEffect::sourceTileRect(FxRect*, uint32_t, const FxImageTiles&, FxRect,
                                      const std::shared_ptr<FxImageTile>&, const FxPluginStateData&,
                                      CMTime, FxError* error) {
  return notImplemented(error, "sourceTileRect");
}

bool FxTileableEffect::renderDestinationImage(const std::shared_ptr<FxImageTile>&,
                                              const FxImageTiles&, const FxPluginStateData&, CMTime,
                                              FxError* error) {
  return notImplemented(error, "renderDestinationImage");
}

bool FxAnalyzer::desiredAnalysisTimeRange(CMTimeRange*, CMTimeRange, FxError* error) {
  // The output range stays unwritten here as well.
  return notImplemented(error, "desiredAnalysisTimeRange");
}

bool FxAnalyzer::setupAnalysisForTimeRange(CMTimeRange, CMTime, FxError* error) {
  return notImplemented(error, "setupAnalysisForTimeRange");
}

bool FxAnalyzer::analyzeFrame(const std::shared_ptr<FxImageTile>&, CMTime, FxError* error) {
  return notImplemented(error, "analyzeFrame");
}

bool FxAnalyzer::cleanupAnalysis(FxError* error) {
  // Reports failure too, although there is nothing to clean up here.
  return notImplemented(error, "cleanupAnalysis");
}
