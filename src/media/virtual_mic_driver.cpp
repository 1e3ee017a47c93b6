#include "media/virtual_mic_driver.h"

#include <thread>
#include <vector>

namespace orvanta {
namespace {

// Whether the module's argument names `token` (for example "sink_name=...") as one of its
// whitespace-separated words.
bool hasToken(std::string_view argument, std::string_view token) {
  std::size_t pos = 0;
  while (pos < argument.size()) {
    while (pos < argument.size() && argument[pos] == ' ') ++pos;
    std::size_t end = argument.find(' ', pos);
    if (end == std::string_view::npos) end = argument.size();
    if (argument.substr(pos, end - pos) == token) return true;
    pos = end;
  }
  return false;
}

}  // namespace

VirtualMicDriver::VirtualMicDriver(std::shared_ptr<audio::AudioSystem> audio)
    : audio_(std::move(audio)) {}

bool VirtualMicDriver::devicesReady() {
  // Both devices under our names, made by these modules (a device of someone else's that
  // happens to carry one of the names makes the server rename ours).
  for (std::string_view uid : {kWriterUID, kMicrophoneUID}) {
    const auto device = audio_->deviceForUID(uid);
    if (!device || audio_->deviceProperty(*device, kVersionProperty) != kVersion) return false;
  }
  return true;
}

bool VirtualMicDriver::install() {
  const auto modules = audio_->modules();
  if (!modules) return false;

  const std::string writerToken = "sink_name=" + std::string(kWriterUID);
  const std::string microphoneToken = "source_name=" + std::string(kMicrophoneUID);
  std::optional<audio::ModuleInfo> writer;
  std::optional<audio::ModuleInfo> microphone;
  for (const auto& m : *modules) {
    if (m.name == kWriterModule && hasToken(m.argument, writerToken)) writer = m;
    if (m.name == kMicrophoneModule && hasToken(m.argument, microphoneToken)) microphone = m;
  }

  std::vector<std::uint32_t> loaded;  // by this call, in load order
  auto rollBack = [&] {
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) audio_->unloadModule(*it);
    return false;
  };
  if (!writer || writer->argument != kWriterArguments) {
    // The microphone follows the writer it is made from.
    if (microphone) {
      audio_->unloadModule(microphone->index);
      microphone.reset();
    }
    if (writer) audio_->unloadModule(writer->index);
    std::uint32_t index = 0;
    if (audio_->loadModule(kWriterModule, kWriterArguments, index) != audio::status::ok) {
      return false;
    }
    loaded.push_back(index);
  }
  if (!microphone || microphone->argument != kMicrophoneArguments) {
    if (microphone) audio_->unloadModule(microphone->index);
    std::uint32_t index = 0;
    if (audio_->loadModule(kMicrophoneModule, kMicrophoneArguments, index) != audio::status::ok) {
      return rollBack();
    }
    loaded.push_back(index);
  }

  // The devices reach the lookups a moment after the server made them.
  const auto deadline = std::chrono::steady_clock::now() + kAppearTimeout;
  while (!devicesReady()) {
    if (std::chrono::steady_clock::now() >= deadline) return rollBack();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> VirtualMicDriver::installedVersion() {
  const auto microphone = audio_->deviceForUID(kMicrophoneUID);
  if (!microphone) return std::nullopt;
  return audio_->deviceProperty(*microphone, kVersionProperty);
}

}  // namespace orvanta
