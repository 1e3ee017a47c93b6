// A test fixture connected to the test binary's private sound server (pulse_server.h) through our
// PulseAudio backend. Each test starts from a server without what earlier tests loaded: the
// driver's modules and every "test." module.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pulse_audio_system.h"
#include "test_support/eventually.h"
#include "test_support/pulse_server.h"

namespace orvanta::test {

// The binary's one server, started by the first test that asks for it.
inline PulseServer& server() {
  static PulseServer s;
  return s;
}

class PulseSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().output();
    audio::PulseAudioOptions options;
    options.server = server().server();
    audio = audio::PulseAudioSystem::create(options);
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(audio->waitUntilReady(kPatience));
    const auto modules = audio->modules();
    ASSERT_TRUE(modules);
    for (const auto& m : *modules) {
      if (isTestsOwn(m.argument)) audio->unloadModule(m.index);
    }
    ASSERT_TRUE(eventually([&] {
      for (const auto device : audio->devices().value_or(std::vector<audio::DeviceID>{})) {
        if (isTestsOwn(audio->deviceUID(device).value_or(""))) return false;
      }
      return true;
    }));
  }

  static bool isTestsOwn(const std::string& text) {
    return text.find("com.velmodine.orvanta.") != std::string::npos ||
           text.find("test.") != std::string::npos;
  }

  // The driver's modules as the server lists them.
  std::vector<audio::ModuleInfo> driverModules() {
    std::vector<audio::ModuleInfo> found;
    for (const auto& m : audio->modules().value_or(std::vector<audio::ModuleInfo>{})) {
      if (m.argument.find("com.velmodine.orvanta.") != std::string::npos) found.push_back(m);
    }
    return found;
  }

  std::string defaultSource() { return server().defaultSource(); }
  std::string defaultSink() { return server().defaultSink(); }

  std::shared_ptr<audio::PulseAudioSystem> audio;
};

}  // namespace orvanta::test
