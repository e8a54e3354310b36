// Errors handed between the host and the effect: a domain, a code and a message (the
// localised description). Out-arguments are nullable `FxError*`: a callee writes one only
// when the caller passed somewhere to put it (FxSetError does exactly that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// The domain of every error the effect reports to the host.
inline constexpr const char* FxPlugErrorDomain = "FxPlugErrorDomain";

// Codes the effect reports in FxPlugErrorDomain.
enum FxErrorCode : int64_t {
  kFxError_InvalidParameter = 5,  // a parameter could not be made, or the render got bad input
  kFxError_APIUnavailable = 14,   // the host did not offer an API the call needs
  kFxError_RenderFailed = 23,     // nothing could be drawn
  kFxError_NotImplemented = 99,   // the effect does not answer this call
  kFxError_PluginStateUnavailable = 100020,  // the render state could not be made
};

// A text of static storage (a literal): made only from a constant, so an error may hold it by
// pointer, and writing such an error never allocates.
struct FxStaticText {
  consteval FxStaticText(const char* literal) noexcept : text(literal) {}
  const char* text;
};

// The domain or message of an error: a static text held by pointer, or a text of its own.
// Reads as a std::string_view.
class FxErrorText {
 public:
  FxErrorText() noexcept = default;
  FxErrorText(std::string text) noexcept : owned_(std::move(text)) {}
  FxErrorText(const char* text) : owned_(text) {}  // copied: any text
  FxErrorText(FxStaticText text) noexcept : static_(text.text) {}

  std::string_view view() const noexcept {
    return static_ != nullptr ? std::string_view(static_) : std::string_view(owned_);
  }
  operator std::string_view() const noexcept { return view(); }
  const char* c_str() const noexcept { return static_ != nullptr ? static_ : owned_.c_str(); }
  bool empty() const noexcept { return view().empty(); }
  std::size_t find(std::string_view part, std::size_t from = 0) const noexcept {
    return view().find(part, from);
  }

  friend bool operator==(const FxErrorText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::string operator+(std::string_view a, const FxErrorText& b) {
    std::string joined(a);
    return joined.append(b.view());
  }
  friend std::string operator+(const FxErrorText& a, std::string_view b) {
    std::string joined(a.view());
    return joined.append(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const FxErrorText& text) {
    return out << text.view();
  }

 private:
  const char* static_ = nullptr;
  std::string owned_;
};

struct FxError {
  FxErrorText domain;
  int64_t code = 0;
  // The localised description; empty when the error has none.
  FxErrorText message;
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
  if (error == nullptr) return;
  error->domain = FxStaticText(FxPlugErrorDomain);
  error->code = code;
  error->message = std::move(message);
}

// The same with a static message: never allocates, so it also reports memory running out.
inline void FxSetStaticPlugError(FxError* error, int64_t code, FxStaticText message) noexcept {
  if (error == nullptr) return;
  error->domain = FxStaticText(FxPlugErrorDomain);
  error->code = code;
  error->message = message;
}
