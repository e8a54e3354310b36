#include "ProbeEffect.h"

#include "ProbeBatch.h"

#include <tarvel/fxplug/FxParameterAPIs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <thread>

namespace ProbeTiming {

using ProbeBatch::Batch;

// Saturates at the u32 a sample holds (4.3 s): a read that slow is a failure in any case.
uint32_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return uint32_t(std::min<int64_t>(ns, std::numeric_limits<uint32_t>::max()));
}

bool readsTheProbe(FxParameterRetrievalAPI_v6& retrieval) {
  int32_t value = 0;
  return retrieval.getIntValue(&value, ProbeBatch::kProbeParameter, kCMTimeZero) &&
         value == ProbeBatch::kProbeValue;
}

// Times kReadsPerBatch reads on the calling thread. With `askEachTime` every read first asks
// for the protocol, as the effect does at each use; otherwise the object is asked for once,
// untimed.
Batch timeReads(const PROAPIAccessing& apiManager, bool askEachTime) {
  Batch batch;
  batch.nanoseconds.reserve(ProbeBatch::kReadsPerBatch);
  std::shared_ptr<FxParameterRetrievalAPI_v6> retrieval;
  if (!askEachTime) retrieval = apiManager.apiForProtocol<FxParameterRetrievalAPI_v6>();
  for (uint32_t i = 0; i < ProbeBatch::kReadsPerBatch; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (askEachTime) retrieval = apiManager.apiForProtocol<FxParameterRetrievalAPI_v6>();
    const bool ok = retrieval && readsTheProbe(*retrieval);
    batch.nanoseconds.push_back(nanosecondsSince(start));
    if (!ok) ++batch.failed;
  }
  return batch;
}

}  // namespace ProbeTiming

ProbeEffect::ProbeEffect(std::shared_ptr<PROAPIAccessing> apiManager)
    : apiManager_(std::move(apiManager)) {}

bool ProbeEffect::properties(FxProperties*, FxError*) { return true; }

bool ProbeEffect::addParametersWithError(FxError* error) {
  const auto creation = apiManager_->apiForProtocol<FxParameterCreationAPI_v5>();
  if (creation &&
      creation->addIntSliderWithName("Probe", ProbeBatch::kProbeParameter, ProbeBatch::kProbeValue,
                                     0, 100000, 0, 100000, 1, kFxParameterFlag_DEFAULT)) {
    return true;
  }
  FxSetPlugError(error, kFxError_InvalidParameter, "the probe parameter could not be added");
  return false;
}

bool ProbeEffect::pluginState(FxPluginStateData* pluginState, CMTime renderTime, FxQuality,
                              FxError* error) {
  using ProbeBatch::ProbeCall;
  const auto call = ProbeCall(renderTime.value);
  if (call != ProbeCall::Read && call != ProbeCall::AskAndRead &&
      call != ProbeCall::ReadOffThread) {
    FxSetPlugError(error, kFxError_PluginStateUnavailable, "no such probe call");
    return false;
  }
  // Nothing may escape into the host: a thread or a batch that cannot be made is a NO.
  try {
    ProbeBatch::Batch batch;
    if (call == ProbeCall::ReadOffThread) {
      // Not nested in the host's call: the host serves these on a thread of its own for this
      // calling thread. One untimed read first, so that the batch does not time the host
      // making that thread.
      std::exception_ptr thrown;
      std::thread own([&] {
        try {
          const auto retrieval = apiManager_->apiForProtocol<FxParameterRetrievalAPI_v6>();
          if (retrieval) (void)ProbeTiming::readsTheProbe(*retrieval);
          batch = ProbeTiming::timeReads(*apiManager_, false);
        } catch (...) {
          thrown = std::current_exception();
        }
      });
      own.join();
      if (thrown) std::rethrow_exception(thrown);
    } else {
      batch = ProbeTiming::timeReads(*apiManager_, call == ProbeCall::AskAndRead);
    }
    *pluginState = ProbeBatch::encode(batch);
    return true;
  } catch (const std::exception& e) {
    FxSetPlugError(error, kFxError_PluginStateUnavailable,
                   std::string("the probe batch could not be timed: ") + e.what());
    return false;
  }
}
