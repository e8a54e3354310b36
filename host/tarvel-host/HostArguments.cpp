/*
 * Walks argv once, sorting each word into a name-to-text map or the positional list, and leaves
 * the texts unconverted. The readers further down then turn one such text into a bounded value:
 * cut it at its separator, parse the halves with number(), check the range. Refusals go through
 * usageError, which throws and does not return, so the code after a check may dereference its
 * optionals. The readers touch no state of Arguments and can be used on text from elsewhere.
 */
#include "HostArguments.h"

#include <charconv>
#include <limits>

namespace TarvelHostTool {
namespace {

// The whole text has to be consumed: "12x" stops at the x, so `end` falls short and the result is
// nullopt. An overflow comes back as an error code, also nullopt. std::from_chars skips no blanks
// and takes no '+', and it takes a '-' for signed T only.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view option, std::string_view text) {
  return "--" + std::string(option) + " '" + std::string(text) + "'";
}

// Splits "A<sep>B" into its two texts; a usage error naming `shape` when there is no separator.
std::pair<std::string_view, std::string_view> split(std::string_view text, char separator,
                                                    std::string_view option,
                                                    std::string_view shape) {
  // Cuts at the first separator, so "1/2/3" gives "1" and "2/3", and number() then refuses the
  // second half. Both halves are views into `text`.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    usageError("--" + std::string(option) + " must look like " + std::string(shape) + ": '" +
               std::string(text) + "'");
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

// Throwing here keeps the [[noreturn]] promise of the declaration, which the callers' unguarded
// dereferences rest on.
void usageError(std::string reason) { throw UsageError{std::move(reason)}; }

Arguments::Arguments(int argc, char** argv, int first, const std::vector<OptionSpec>& options,
                     bool positionalAllowed) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A single dash does not start an option, so "-" (stdin for play) and "-5" count as
    // positional.
    if (optionsEnded || !arg.starts_with("--")) {
      if (!positionalAllowed) usageError("unexpected argument '" + std::string(arg) + "'");
      positional_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    // Only the first '=' cuts: "--comp=a=b" is the option comp with the value "a=b". "--comp=" is
    // an empty value, not a missing one.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : options) {
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) usageError("unknown option --" + std::string(name));
    std::string value;
    if (spec->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else {
        if (i + 1 >= argc) usageError("--" + std::string(name) + " needs a value");
        // The next word is taken whatever it looks like, even one starting with "--", and the ++i
        // keeps the loop from reading it again.
        value = argv[++i];
      }
    } else if (inlineValue) {
      usageError("--" + std::string(name) + " takes no value");
    }
    // emplace leaves an existing entry alone and reports it, which is how a repeat is noticed. A
    // bare flag is stored with an empty text, so flag() needs only the key.
    if (!values_.emplace(std::string(name), std::move(value)).second) {
      usageError("--" + std::string(name) + " given twice");
    }
  }
}

// nullopt means the option was not given; a given but empty value is an empty string.
std::optional<std::string> Arguments::option(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Arguments::required(std::string_view name) const {
  auto value = option(name);
  if (!value) usageError("--" + std::string(name) + " is required");
  return *value;
}

Size parseSize(std::string_view text, std::string_view option) {
  const auto [w, h] = split(text, 'x', option, "WxH");
  const auto width = number<std::int32_t>(w);
  const auto height = number<std::int32_t>(h);
  // The null tests come first, so the dereferences after them run only when both halves parsed.
  if (!width || !height || *width < 1 || *height < 1 || *width > kMaxSide || *height > kMaxSide) {
    usageError(quoted(option, text) + ": width and height must be 1 to " +
               std::to_string(kMaxSide));
  }
  return Size{*width, *height};
}

Rate parseRate(std::string_view text, std::string_view option) {
  const auto [n, d] = split(text, '/', option, "NUM/DEN");
  const auto numerator = number<std::uint32_t>(n);
  const auto denominator = number<std::uint32_t>(d);
  // The timescale of a frame time is the numerator, a signed 32-bit value.
  constexpr auto kMax = std::uint32_t(std::numeric_limits<std::int32_t>::max());
  // The halves are read unsigned, so "-1/1" already fails to parse, while 3000000000 parses and is
  // stopped by kMax (2147483647).
  if (!numerator || !denominator || *numerator < 1 || *denominator < 1 || *numerator > kMax ||
      *denominator > kMax) {
    usageError(quoted(option, text) + ": NUM and DEN must be whole numbers from 1 to " +
               std::to_string(kMax));
  }
  return Rate{*numerator, *denominator};
}

CMTime parseTime(std::string_view text, std::string_view option) {
  const auto [v, s] = split(text, '/', option, "VALUE/SCALE");
  const auto value = number<std::int64_t>(v);
  const auto scale = number<std::int32_t>(s);
  // Only the scale has a lower bound; a negative value such as "-1001/24000" passes.
  if (!value || !scale || *scale < 1) {
    usageError(quoted(option, text) +
               ": VALUE must be a whole number and SCALE a whole number of at least 1");
  }
  return CMTimeMake(*value, *scale);
}

FrameRange parseFrames(std::string_view text, std::string_view option) {
  // Without a dash both views stay the whole text, so "7" becomes the range 7 to 7, one frame.
  // "-3" is cut at its leading dash, and the empty first half is refused.
  std::string_view a = text;
  std::string_view b = text;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    a = text.substr(0, dash);
    b = text.substr(dash + 1);
  }
  const auto first = number<std::int64_t>(a);
  const auto last = number<std::int64_t>(b);
  // first <= last <= kMaxFrame bounds `first` from above as well.
  if (!first || !last || *first < 0 || *last > kMaxFrame || *first > *last) {
    usageError(quoted(option, text) +
               ": frames must look like A-B with 0 <= A <= B <= " + std::to_string(kMaxFrame));
  }
  return FrameRange{*first, *last};
}

std::uint32_t parseCount(std::string_view text, std::string_view option, std::uint32_t minimum,
                         std::uint32_t maximum) {
  const auto value = number<std::uint32_t>(text);
  if (!value || *value < minimum || *value > maximum) {
    usageError(quoted(option, text) + ": must be a whole number from " + std::to_string(minimum) +
               " to " + std::to_string(maximum));
  }
  return *value;
}

}  // namespace TarvelHostTool
