// The command line of tarvel-host: a subcommand, then options (`--name VALUE`, `--name=VALUE`
// or a bare `--flag`) and, for some subcommands, positional arguments; and the readers of the
// value kinds the options take. Every mistake is a UsageError (exit 2) with a one-line reason.
// Plain values, used on the main thread only.
#pragma once

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TarvelHostTool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct UsageError {
  std::string reason;
};

// A run that could not do its job; main prints "tarvel-host: REASON" and exits 1.
struct RunFailure {
  std::string reason;
};

[[noreturn]] void usageError(std::string reason);

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue = true;
};

class Arguments {
 public:
  // Parses argv[first...] against `options`; positional arguments are taken only when
  // `positionalAllowed`. "--" ends the options.
  Arguments(int argc, char** argv, int first, const std::vector<OptionSpec>& options,
            bool positionalAllowed);

  bool flag(std::string_view name) const { return values_.count(std::string(name)) != 0; }
  std::optional<std::string> option(std::string_view name) const;
  std::string required(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Rate {
  std::uint32_t numerator = 24;
  std::uint32_t denominator = 1;
};

struct FrameRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t count() const { return last - first + 1; }
};

// Each reader names the option in its reason ("--size must look like WxH: '12'").
// "WxH", both 1 to kMaxSide.
Size parseSize(std::string_view text, std::string_view option);
// "NUM/DEN", both at least 1.
Rate parseRate(std::string_view text, std::string_view option);
// "VALUE/SCALE": a signed 64-bit value, a timescale of at least 1.
CMTime parseTime(std::string_view text, std::string_view option);
// "A-B" with 0 <= A <= B <= kMaxFrame, or a single frame "A".
FrameRange parseFrames(std::string_view text, std::string_view option);
// A whole number from `minimum` to `maximum`.
std::uint32_t parseCount(std::string_view text, std::string_view option, std::uint32_t minimum,
                         std::uint32_t maximum);

inline constexpr std::int32_t kMaxSide = 16384;
inline constexpr std::int64_t kMaxFrame = 100'000'000;

}  // namespace TarvelHostTool
