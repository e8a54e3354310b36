// The one boundary between the host and the effect's own code. Every host-facing method runs its
// body through tarvelHostCall: nothing the body throws (memory running out, above all) reaches
// the host. The method answers NO instead, with the error it documents for that failure, or
// none where it documents none; the error is written from static texts, so reporting memory
// running out needs no memory.
//
// Threads: any; no state.
#pragma once

#include <tarvel/fxplug/FxError.h>

#include <cstdint>
#include <type_traits>

// What a host-facing method answers beside its NO: an error of a code and a fixed text in
// FxPlugErrorDomain, or no error object at all. The text must be a constant (a literal).
class TarvelHostError {
 public:
  // NO alone.
  static consteval TarvelHostError none() noexcept { return TarvelHostError(); }
  consteval TarvelHostError(int64_t code, const char* message) noexcept
      : code_(code), message_(message), writes_(true) {}

  // Writes the error into *error (when there is one and somewhere to put it) and answers NO.
  bool fail(FxError* error) const noexcept {
    if (writes_) FxSetStaticPlugError(error, code_, message_);
    return false;
  }

 private:
  consteval TarvelHostError() noexcept : message_("") {}

  int64_t code_ = 0;
  FxStaticText message_;
  bool writes_ = false;
};

// Runs `body` and answers what it answers. Should it throw, answers `onFailure.fail(error)`.
// A body that takes a TarvelHostError& may move `onFailure` on as it goes, so that a failure
// reports the step it happened in.
template <class Body>
[[nodiscard]] bool tarvelHostCall(FxError* error, TarvelHostError onFailure, Body&& body) noexcept {
  try {
    if constexpr (std::is_invocable_v<Body&, TarvelHostError&>) {
      return body(onFailure);
    } else {
      return body();
    }
  } catch (...) {
    return onFailure.fail(error);
  }
}
