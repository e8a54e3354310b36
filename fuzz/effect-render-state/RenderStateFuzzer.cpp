// The render state decoding on any bytes the host may hand back: it never crashes, and what it
// reads is a fixed point: written again with the types the effect writes, it reads the same.
#include <tarvel/effect/TarvelRenderState.h>
#include <tarvel/plist/BinaryPlist.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Bit for bit, so that a NaN brightness compares equal to itself.
bool sameReal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const TarvelRenderState& a, const TarvelRenderState& b) {
  return sameReal(a.brightness, b.brightness) && a.generation == b.generation && a.wide == b.wide &&
         a.comp == b.comp && a.project == b.project && a.timeValue == b.timeValue &&
         a.timeScale == b.timeScale && a.fpsNumerator == b.fpsNumerator &&
         a.fpsDenominator == b.fpsDenominator;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned lead = *p++;
    if (lead < 0x80) continue;
    int more = 0;
    unsigned code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
      more = 1, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

// What the effect can write: its strings are zero-terminated UTF-8. (A string of the bytes'
// ASCII form may hold any byte above 0x7F, and the decoding hands it on as it is.)
bool writable(const std::string& text) {
  return text.find('\0') == std::string::npos && isUtf8(text);
}

FxPluginStateData rewritten(const TarvelRenderState& s) {
  const std::array<Plist::Entry, 9> entries = {
      Plist::Entry::makeReal(kTarvelStateKeyBrightness, s.brightness),
      Plist::Entry::makeInteger(kTarvelStateKeyGeneration, s.generation),
      Plist::Entry::makeInteger(kTarvelStateKeyWide, s.wide),
      Plist::Entry::makeString(kTarvelStateKeyComp, s.comp.c_str()),
      Plist::Entry::makeString(kTarvelStateKeyProject, s.project.c_str()),
      Plist::Entry::makeInteger(kTarvelStateKeyTimeValue, s.timeValue),
      Plist::Entry::makeInteger(kTarvelStateKeyTimeScale, s.timeScale),
      Plist::Entry::makeUnsignedInteger(kTarvelStateKeyFpsNumerator, s.fpsNumerator),
      Plist::Entry::makeUnsignedInteger(kTarvelStateKeyFpsDenominator, s.fpsDenominator),
  };
  std::optional<std::vector<uint8_t>> bytes = Plist::writeBinaryDictionary(entries);
  if (!bytes) std::abort();  // nine distinct keys of scalars always serialise
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto state = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  const std::optional<TarvelRenderState> decoded = TarvelDecodeRenderState(state);
  if (!decoded || !writable(decoded->comp) || !writable(decoded->project)) return 0;
  const std::optional<TarvelRenderState> again = TarvelDecodeRenderState(rewritten(*decoded));
  if (!again || !same(*decoded, *again)) std::abort();
  return 0;
}
