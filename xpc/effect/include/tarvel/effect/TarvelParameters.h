// The effect's parameters. Their IDs are saved by the host with every clip: never change them.
#pragma once

#include <tarvel/fxplug/FxTypes.h>

#include <cstdint>

enum TarvelParameterID : uint32_t {
  // "Brightness": carries the comp menu's key as key / 1000; 1.0 means no key. Never read by
  // the render.
  kTarvelParamBrightness = 1,
  // "Generation": the change counter whose new values make the host render again.
  kTarvelParamGeneration = 2,
  // "AE Comp" and "AE Project": the After Effects comp the clip is linked to.
  kTarvelParamAEComp = 3,
  kTarvelParamAEProject = 4,
  // "Comp": the popup the user links the clip with.
  kTarvelParamComp = 5,
};

// The flag bits of parameters 1 to 4; the popup takes the default flags.
inline constexpr FxParameterFlags kTarvelLinkParameterFlags = 2;

// The popup's one entry in a new instance.
inline constexpr const char* kTarvelChooseCompEntry = "Choose a comp";
