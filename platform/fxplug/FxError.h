// Errors handed between the host and the effect: a domain, a code and a message (the
// localised description). Out-arguments are nullable `FxError*`: a callee writes one only
// when the caller passed somewhere to put it (FxSetError does exactly that).
#pragma once

#include <cstdint>
#include <string>

// The domain of every error the effect reports to the host.
inline constexpr const char* FxPlugErrorDomain = "FxPlugErrorDomain";

// Codes the effect reports in FxPlugErrorDomain.
enum FxErrorCode : int64_t {
  kFxError_InvalidParameter = 5,      // a parameter could not be made, or the render got bad input
  kFxError_APIUnavailable = 14,       // the host did not offer an API the call needs
  kFxError_RenderFailed = 23,         // nothing could be drawn
  kFxError_NotImplemented = 99,       // the effect does not answer this call
  kFxError_PluginStateUnavailable = 100020,  // the render state could not be made
};

struct FxError {
  std::string domain;
  int64_t code = 0;
  // The localised description; empty when the error has none.
  std::string message;
};

// Writes domain, code and message into *error when error is not null.
inline void FxSetError(FxError* error, std::string domain, int64_t code, std::string message) {
  if (error == nullptr) return;
  error->domain = std::move(domain);
  error->code = code;
  error->message = std::move(message);
}

// The same in FxPlugErrorDomain.
inline void FxSetPlugError(FxError* error, int64_t code, std::string message) {
  FxSetError(error, FxPlugErrorDomain, code, std::move(message));
}
