// The microphone driver's modules loaded by hand with pactl, as the README says: they are not
// the app's, so nothing loads them again after the sound server restarts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "media/audio/virtual_mic_driver.h"
#include "test_support/pulse_server.h"

namespace orvanta::test {

inline bool loadDriverByHand(const PulseServer& server) {
  const std::pair<std::string_view, std::string_view> modules[] = {
      {VirtualMicDriver::kSilenceModule, VirtualMicDriver::kSilenceArguments},
      {VirtualMicDriver::kWriterModule, VirtualMicDriver::kWriterArguments},
      {VirtualMicDriver::kMicrophoneModule, VirtualMicDriver::kMicrophoneArguments}};
  for (const auto& [name, arguments] : modules) {
    if (server.pactl({"load-module", std::string(name), std::string(arguments)}).exitCode != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace orvanta::test
