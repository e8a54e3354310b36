// The host's API manager as the effect sees it, with every call the effect makes on the popup,
// parameter-setting and undo interfaces written down (and passed on to the host unchanged), so
// that a test can tell that the effect made no host call at all.
#pragma once

#include <tarvel/fxplug/PROAPIAccessing.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecordingAPIManager final : public PROAPIAccessing,
                                  public std::enable_shared_from_this<RecordingAPIManager> {
 public:
  explicit RecordingAPIManager(std::shared_ptr<PROAPIAccessing> host) : host_(std::move(host)) {}

  using PROAPIAccessing::apiForProtocol;
  std::shared_ptr<FxHostAPI> apiForProtocol(std::string_view protocolName) const override;

  // "setPopupMenuParameter 5", "setFloatValue 1", "setIntValue 5", "setStringParameterValue 3",
  // "startUndoGroup Tarvel Refresh", "endUndoGroup", in the order made.
  std::vector<std::string> calls() const;
  void clearCalls();
  void record(std::string call) const;

 private:
  std::shared_ptr<PROAPIAccessing> host_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};
