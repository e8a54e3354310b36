// An error object as the log lines show it: Error Domain=D Code=N "message", or (null) for
// none, the platform's own way of printing an error object.
#pragma once

#include <tarvel/fxplug/FxError.h>

#include <optional>
#include <string>

inline std::string TarvelErrorDescription(const std::optional<FxError>& error) {
  if (!error) return "(null)";
  return "Error Domain=" + std::string(error->domain.view()) +
         " Code=" + std::to_string(error->code) + " \"" + std::string(error->message.view()) + "\"";
}
