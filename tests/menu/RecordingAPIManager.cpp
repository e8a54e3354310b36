/*
 * Puts a recording layer between an effect and its host's API manager. A request for one of three
 * interfaces (popup menus, parameter setting, undo) gets a wrapper around the host's own object,
 * and a request for another goes straight to the host. Each wrapper method first adds a line to
 * the manager's shared log, then forwards its arguments and hands back the host's result. Wrappers
 * hold the manager by shared pointer, so the log outlives the caller's own reference to it.
 */
#include "RecordingAPIManager.h"

#include <tarvel/fxplug/FxHostServiceAPIs.h>
#include <tarvel/fxplug/FxParameterAPIs.h>

namespace {

using Recorder = std::shared_ptr<const RecordingAPIManager>;

class RecordingDynamic final : public FxDynamicParameterAPI_v3 {
 public:
  RecordingDynamic(Recorder r, std::shared_ptr<FxDynamicParameterAPI_v3> host)
      : r_(std::move(r)), host_(std::move(host)) {}
  std::optional<FxError> setPopupMenuParameter(uint32_t id, const std::vector<std::string>& entries,
                                               int32_t defaultValue) override {
    // Logged before the host is called, so the line stands even when the host refuses the change,
    // and calls made from inside the host's answer are listed after it.
    r_->record("setPopupMenuParameter " + std::to_string(id));
    return host_->setPopupMenuParameter(id, entries, defaultValue);
  }

 private:
  Recorder r_;
  std::shared_ptr<FxDynamicParameterAPI_v3> host_;
};

class RecordingSetting final : public FxParameterSettingAPI_v5 {
 public:
  RecordingSetting(Recorder r, std::shared_ptr<FxParameterSettingAPI_v5> host)
      : r_(std::move(r)), host_(std::move(host)) {}
  bool setIntValue(int32_t value, uint32_t id, CMTime time) override {
    r_->record("setIntValue " + std::to_string(id));
    return host_->setIntValue(value, id, time);
  }
  bool setFloatValue(double value, uint32_t id, CMTime time) override {
    r_->record("setFloatValue " + std::to_string(id));
    return host_->setFloatValue(value, id, time);
  }
  bool setStringParameterValue(const std::string& value, uint32_t id) override {
    r_->record("setStringParameterValue " + std::to_string(id));
    return host_->setStringParameterValue(value, id);
  }

 private:
  Recorder r_;
  std::shared_ptr<FxParameterSettingAPI_v5> host_;
};

class RecordingUndo final : public FxUndoAPI {
 public:
  RecordingUndo(Recorder r, std::shared_ptr<FxUndoAPI> host)
      : r_(std::move(r)), host_(std::move(host)) {}
  bool startUndoGroup(const std::string& name) override {
    r_->record("startUndoGroup " + name);
    return host_->startUndoGroup(name);
  }
  void endUndoGroup() override {
    r_->record("endUndoGroup");
    host_->endUndoGroup();
  }

 private:
  Recorder r_;
  std::shared_ptr<FxUndoAPI> host_;
};

template <class Protocol, class Recording>
std::shared_ptr<FxHostAPI> wrapped(const Recorder& r, const PROAPIAccessing& host) {
  auto api = host.apiForProtocol<Protocol>();
  // A host without the interface must still look that way to the effect, so no wrapper is made
  // around null.
  if (!api) return nullptr;
  return std::make_shared<Recording>(r, std::move(api));
}

}  // namespace

std::shared_ptr<FxHostAPI> RecordingAPIManager::apiForProtocol(std::string_view name) const {
  // Throws std::bad_weak_ptr unless a std::shared_ptr already owns the manager, so it can't live
  // on the stack.
  const Recorder self = shared_from_this();
  if (name == FxDynamicParameterAPI_v3::kProtocolName) {
    return wrapped<FxDynamicParameterAPI_v3, RecordingDynamic>(self, *host_);
  }
  if (name == FxParameterSettingAPI_v5::kProtocolName) {
    return wrapped<FxParameterSettingAPI_v5, RecordingSetting>(self, *host_);
  }
  if (name == FxUndoAPI::kProtocolName) return wrapped<FxUndoAPI, RecordingUndo>(self, *host_);
  return host_->apiForProtocol(name);
}

std::vector<std::string> RecordingAPIManager::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingAPIManager::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingAPIManager::record(std::string call) const {
  // Released on return, before the wrapper calls the host, so a nested recorded call can't
  // deadlock.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
