// The error object the movie writer hands out: a domain, a code and a text a person
// understands ("the disk is full", "a file already exists at ..."). Shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

struct NSError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

using NSErrorRef = std::shared_ptr<const NSError>;

// The writer's domain and codes.
inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";
enum AVError : std::int64_t {
  AVErrorUnknown = -11800,
  AVErrorOutOfMemory = -11801,
  AVErrorDiskFull = -11807,
  AVErrorInvalidSourceMedia = -11822,
  AVErrorFileAlreadyExists = -11823,
  AVErrorNoDataCaptured = -11805,
  AVErrorEncoderNotFound = -11834,
  AVErrorFileFailedToParse = -11829,
  AVErrorInvalidOutputURL = -11871,
  AVErrorOperationNotAllowed = -11862,
};

inline NSErrorRef NSErrorMake(std::int64_t code, std::string description) {
  return std::make_shared<const NSError>(
      NSError{AVFoundationErrorDomain, code, std::move(description)});
}

// "(null)" for no error, else "Error Domain=D Code=N \"text\"": how the log lines show an error,
// as they show the host's errors.
inline std::ostream& operator<<(std::ostream& out, const NSErrorRef& error) {
  if (!error) return out << "(null)";
  return out << "Error Domain=" << error->domain << " Code=" << error->code << " \""
             << error->localizedDescription << '"';
}
