#include "media/audio/virtual_mic_driver.h"

#include <thread>
#include <utility>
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

bool VirtualMicDriver::devicesReady(std::uint32_t silenceModule, std::uint32_t writerModule,
                                    std::uint32_t microphoneModule) {
  // Each device is known by what made it: our module of it, and our version among its
  // properties. A device of someone else's under one of the names means the name is not ours:
  // PulseAudio would have renamed our device, PipeWire lets the two share the name, and a
  // program that records by name could get either.
  const std::pair<std::string_view, std::uint32_t> expected[] = {
      {kSilenceUID, silenceModule}, {kWriterUID, writerModule}, {kMicrophoneUID, microphoneModule}};
  for (const auto& [uid, module] : expected) {
    const auto devices = audio_->devicesForUID(uid);
    if (devices.empty()) return false;
    for (const auto device : devices) {
      if (audio_->deviceModule(device) != module ||
          audio_->deviceProperty(device, kVersionProperty) != kVersion) {
        return false;
      }
    }
  }
  return true;
}

bool VirtualMicDriver::install() {
  const auto modules = audio_->modules();
  if (!modules) return false;

  const std::string writerToken = "sink_name=" + std::string(kWriterUID);
  const std::string microphoneToken = "source_name=" + std::string(kMicrophoneUID);
  const std::string silenceToken = "sink_name=" + std::string(kSilenceUID);
  std::optional<audio::ModuleInfo> silence;
  std::optional<audio::ModuleInfo> writer;
  std::optional<audio::ModuleInfo> microphone;
  for (const auto& m : *modules) {
    if (m.name == kSilenceModule && hasToken(m.argument, silenceToken)) silence = m;
    if (m.name == kWriterModule && hasToken(m.argument, writerToken)) writer = m;
    if (m.name == kMicrophoneModule && hasToken(m.argument, microphoneToken)) microphone = m;
  }

  std::vector<std::uint32_t> loaded;  // by this call, in load order
  auto rollBack = [&] {
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) audio_->unloadModule(*it);
    return false;
  };
  std::uint32_t silenceModule = silence ? silence->index : 0;
  std::uint32_t writerModule = writer ? writer->index : 0;
  std::uint32_t microphoneModule = microphone ? microphone->index : 0;
  // The stand-in comes first: while it is there, the writer is never the only output.
  if (!silence || silence->argument != kSilenceArguments) {
    if (silence) audio_->unloadModule(silence->index);
    if (audio_->loadModule(kSilenceModule, kSilenceArguments, silenceModule) != audio::status::ok) {
      return false;
    }
    loaded.push_back(silenceModule);
  }
  if (!writer || writer->argument != kWriterArguments) {
    // The microphone follows the writer it is made from.
    if (microphone) {
      audio_->unloadModule(microphone->index);
      microphone.reset();
    }
    if (writer) audio_->unloadModule(writer->index);
    if (audio_->loadModule(kWriterModule, kWriterArguments, writerModule) != audio::status::ok) {
      return rollBack();
    }
    loaded.push_back(writerModule);
  }
  if (!microphone || microphone->argument != kMicrophoneArguments) {
    if (microphone) audio_->unloadModule(microphone->index);
    if (audio_->loadModule(kMicrophoneModule, kMicrophoneArguments, microphoneModule) !=
        audio::status::ok) {
      return rollBack();
    }
    loaded.push_back(microphoneModule);
  }

  // The devices reach the lookups a moment after the server made them.
  const auto deadline = std::chrono::steady_clock::now() + kAppearTimeout;
  while (!devicesReady(silenceModule, writerModule, microphoneModule)) {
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
