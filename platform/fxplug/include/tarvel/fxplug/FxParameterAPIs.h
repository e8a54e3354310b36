// The host's parameter protocols: creation (while the effect adds its parameters), retrieval
// and setting (at a host time; string parameters have no time). Parameters are named by the
// IDs the effect gave them; the host saves the IDs with each clip.
#pragma once

#include <tarvel/fxplug/FxError.h>
#include <tarvel/fxplug/FxTypes.h>
#include <tarvel/fxplug/PROAPIAccessing.h>

#include <tarvel/coremedia/CMTime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Each call answers whether the parameter was added.
class FxParameterCreationAPI_v5 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxParameterCreationAPI_v5";

  [[nodiscard]] virtual bool addFloatSliderWithName(const std::string& name, uint32_t parameterID,
                                                    double defaultValue, double parameterMin,
                                                    double parameterMax, double sliderMin,
                                                    double sliderMax, double delta,
                                                    FxParameterFlags flags) = 0;
  [[nodiscard]] virtual bool addIntSliderWithName(const std::string& name, uint32_t parameterID,
                                                  int32_t defaultValue, int32_t parameterMin,
                                                  int32_t parameterMax, int32_t sliderMin,
                                                  int32_t sliderMax, int32_t delta,
                                                  FxParameterFlags flags) = 0;
  [[nodiscard]] virtual bool addStringParameterWithName(const std::string& name,
                                                        uint32_t parameterID,
                                                        const std::string& defaultValue,
                                                        FxParameterFlags flags) = 0;
  [[nodiscard]] virtual bool addPopupMenuWithName(const std::string& name, uint32_t parameterID,
                                                  int32_t defaultValue,
                                                  const std::vector<std::string>& menuEntries,
                                                  FxParameterFlags flags) = 0;
};

// A read that fails answers NO and leaves the caller's starting value in place. String values
// may come back absent.
class FxParameterRetrievalAPI_v6 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxParameterRetrievalAPI_v6";

  virtual bool getIntValue(int32_t* value, uint32_t parameterID, CMTime time) = 0;
  virtual bool getFloatValue(double* value, uint32_t parameterID, CMTime time) = 0;
  virtual bool getStringParameterValue(std::optional<std::string>* value, uint32_t parameterID) = 0;
};

// Each write answers YES or NO; a later read shows the value the host took.
class FxParameterSettingAPI_v5 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxParameterSettingAPI_v5";

  virtual bool setIntValue(int32_t value, uint32_t parameterID, CMTime time) = 0;
  virtual bool setFloatValue(double value, uint32_t parameterID, CMTime time) = 0;
  virtual bool setStringParameterValue(const std::string& value, uint32_t parameterID) = 0;
};

// Replaces a popup menu's entries at run time; answers an error on failure, none on success.
class FxDynamicParameterAPI_v3 : public FxHostAPI {
 public:
  static constexpr const char* kProtocolName = "FxDynamicParameterAPI_v3";

  virtual std::optional<FxError> setPopupMenuParameter(uint32_t parameterID,
                                                       const std::vector<std::string>& entries,
                                                       int32_t defaultValue) = 0;
};
