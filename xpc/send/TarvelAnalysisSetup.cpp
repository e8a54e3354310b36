// The first two steps of a Send's analysis pass: the range (all the host offers) and the
// setup, which resets the Send's state, records the pass's timing and gamut, names the movie
// and makes its folder.
#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/effect/TarvelHostCall.h>
#include <tarvel/menu/TarvelErrorDescription.h>
#include <tarvel/send/TarvelPartialMovie.h>
#include <tarvel/send/TarvelSendLimits.h>
#include <tarvel/send/TarvelSendNames.h>

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/log/SystemLog.h>

#include <filesystem>
#include <system_error>

namespace {

// The error object of a folder that could not be made, in the system's POSIX domain.
FxError folderError(const std::error_code& failure, const std::string& folder) {
  FxError error;
  error.domain = FxStaticText("NSPOSIXErrorDomain");
  error.code = failure.value();
  error.message = failure.message() + ": " + folder;
  return error;
}

}  // namespace

bool TarvelFCPPlugIn::desiredAnalysisTimeRange(CMTimeRange* desiredRange,
                                               CMTimeRange inputTimeRange, FxError*) {
  setSendBegun(true);
  if (desiredRange != nullptr) *desiredRange = inputTimeRange;
  Log::systemLog("TARVELFCP analysis input start=%lld/%d dur=%lld/%d",
                 static_cast<long long>(inputTimeRange.start.value), inputTimeRange.start.timescale,
                 static_cast<long long>(inputTimeRange.duration.value),
                 inputTimeRange.duration.timescale);
  return true;
}

bool TarvelFCPPlugIn::setupAnalysisForTimeRange(CMTimeRange timeRange, CMTime frameDuration,
                                                FxError* error) {
  // Out of memory: NO without an error object; the cleanup then reports the Send as failed.
  return tarvelHostCall(error, TarvelHostError::none(), [&] {
    setSendBegun(true);
    setSendFrames(0);
    setSendWriter(nullptr);
    setSendInput(nullptr);
    setSendAdaptor(nullptr);
    setSendFrameDuration(frameDuration);
    setSendRangeDuration(timeRange.duration);

    // What After Effects would refuse ends the Send here, before a frame is written.
    if (const std::optional<std::string> refusal =
            TarvelSendTimingRefusal(frameDuration, timeRange.duration)) {
      tarvelKeepSendFailure(*refusal);
      Log::systemLog("TARVELFCP send: %s", refusal->c_str());
      if (error != nullptr) {
        *error = FxError{FxPlugErrorDomain, kFxError_InvalidParameter, *refusal};
      }
      return false;
    }

    const auto manager = apiManager();
    const auto gamutAPI = manager ? manager->apiForProtocol<FxColorGamutAPI_v2>() : nullptr;
    setSendWide(gamutAPI && gamutAPI->colorPrimaries() == kFxColorPrimaries_Rec2020);

    // An existing folder is fine; so are missing parents, which are made too.
    const std::string folder = sendFolder().value_or(std::string());
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    // What Sends of processes that no longer run left half written goes.
    if (!failure) {
      if (const size_t reclaimed = TarvelReclaimPartialMovies(folder); reclaimed != 0) {
        Log::systemLog("TARVELFCP send: removed %zu partial movies of ended processes in %s",
                       reclaimed, folder.c_str());
      }
    }
    const std::string name = tarvelClaimSendName(TarvelSendNameAt(TarvelSendClockNow()));
    setSendName(name);
    if (failure) {
      const FxError reason = folderError(failure, folder);
      // Set directly: the cleanup that follows reports the Send as failed and the menu shows
      // this text, unless the Send failed before (the first failure is the one shown).
      const std::string status = "cannot create " + folder + ": " + failure.message();
      tarvelKeepSendFailure(status);
      Log::systemLog("TARVELFCP send: %s %s", status.c_str(),
                     TarvelErrorDescription(reason).c_str());
      if (error != nullptr) *error = reason;
      return false;
    }

    setSendPath(TarvelSendPathFor(folder, name));
    Log::systemLog("TARVELFCP send setup range=%lld/%d frame=%lld/%d",
                   static_cast<long long>(timeRange.duration.value), timeRange.duration.timescale,
                   static_cast<long long>(frameDuration.value), frameDuration.timescale);
    return true;
  });
}
