// A host stand-in with TarvelFCPPlugIn as its effect, and the system log captured.
#pragma once

#include <tarvel/effect/TarvelFCPPlugIn.h>
#include <tarvel/fxplug/FxPlug.h>
#include <tarvel/host/HostModel.h>
#include <tarvel/log/SystemLog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

class EffectFixture : public ::testing::Test {
 protected:
  void SetUp() override { Log::setSyslogEnabled(false); }

  static FxEffectFactory factory() {
    return [](std::shared_ptr<PROAPIAccessing> api) -> std::shared_ptr<FxTileableEffect> {
      return TarvelFCPPlugIn::initWithAPIManager(api);
    };
  }

  // Gives null when the clip's effect is not a TarvelFCPPlugIn, so check the result before using
  // it.
  std::shared_ptr<TarvelFCPPlugIn> instance(TarvelHost::ClipID clip) {
    return std::dynamic_pointer_cast<TarvelFCPPlugIn>(host->effect(clip));
  }

  static std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
  }

  // Declared before host on purpose: members are built in order and destroyed in reverse, so the
  // capture is in place while the host is constructed and still there during its teardown.
  Log::Capture log;
  std::unique_ptr<TarvelHost::HostModel> host = std::make_unique<TarvelHost::HostModel>(factory());
};
