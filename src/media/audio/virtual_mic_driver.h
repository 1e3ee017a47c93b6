// The virtual microphone driver: three modules of the audio server.
//  - module-null-sink "com.velmodine.orvanta.writer.v3", the writer device the router plays into;
//  - module-remap-source "com.velmodine.orvanta.microphone.v3", described as "Orvanta
//    Microphone", which presents the writer's signal as a microphone other programs record;
//  - module-null-sink "com.velmodine.orvanta.silence.v3", "Orvanta Silent Output", a stand-in
//    output that plays nowhere.
// All run at 32-bit float, 48 kHz, stereo, and carry the driver's version as the device
// property "orvanta.driver.version". The module arguments are constants of this file; nothing
// from outside ever goes into them.
//
// The writer must never become the default output: every program's sound would go into the
// microphone. Both servers pick the default output by priority and neither has a property
// that keeps a sink out of the choice, so the writer ranks below every other sink (PulseAudio
// derives a sink's priority from device.class: "modem" is the only class that adds nothing;
// WirePlumber reads priority.session, -1 when absent). A server makes its only sink the default
// whatever its priority, and the servers' own stand-in ("Dummy Output") goes away as soon as
// any other sink exists, the writer included; so the driver brings its own stand-in, ranked
// just above the writer (and, on PipeWire, below other sinks), loaded before it and put back
// with it after a server restart. The writer stays in other programs' device lists: PulseAudio
// cannot hide a sink, and a sink pipewire-pulse leaves out of its lists (a media.class other
// than Audio/Sink) is left out of this backend's devices as well.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio_system.h"

namespace orvanta {

class VirtualMicDriver {
 public:
  static constexpr std::string_view kWriterUID = "com.velmodine.orvanta.writer.v3";
  static constexpr std::string_view kMicrophoneUID = "com.velmodine.orvanta.microphone.v3";
  static constexpr std::string_view kMicrophoneName = "Orvanta Microphone";
  static constexpr std::string_view kVersion = "1.0.0";
  static constexpr std::string_view kVersionProperty = "orvanta.driver.version";

  static constexpr std::string_view kSilenceUID = "com.velmodine.orvanta.silence.v3";

  static constexpr std::string_view kWriterModule = "module-null-sink";
  static constexpr std::string_view kWriterArguments =
      "sink_name=com.velmodine.orvanta.writer.v3 format=float32le rate=48000 channels=2 "
      "channel_map=front-left,front-right "
      "sink_properties='device.description=\"Orvanta Writer\" device.class=modem "
      "priority.session=-1000 orvanta.driver.version=1.0.0'";
  static constexpr std::string_view kMicrophoneModule = "module-remap-source";
  static constexpr std::string_view kMicrophoneArguments =
      "source_name=com.velmodine.orvanta.microphone.v3 "
      "master=com.velmodine.orvanta.writer.v3.monitor format=float32le rate=48000 channels=2 "
      "channel_map=front-left,front-right master_channel_map=front-left,front-right remix=no "
      "source_properties='device.description=\"Orvanta Microphone\" "
      "orvanta.driver.version=1.0.0'";
  static constexpr std::string_view kSilenceModule = "module-null-sink";
  static constexpr std::string_view kSilenceArguments =
      "sink_name=com.velmodine.orvanta.silence.v3 format=float32le rate=48000 channels=2 "
      "channel_map=front-left,front-right "
      "sink_properties='device.description=\"Orvanta Silent Output\" priority.session=-500 "
      "orvanta.driver.version=1.0.0'";

  explicit VirtualMicDriver(std::shared_ptr<audio::AudioSystem> audio);

  // Installs the driver: loads each module unless it is loaded already with exactly these
  // arguments (one of ours with other arguments, an older version for example, is replaced),
  // the stand-in output first, then waits until the three devices show up under their names,
  // made by those modules and with this version. Calling it again changes nothing. On failure (a
  // module refused, or a device of that name that is not ours, which PulseAudio renames and
  // PipeWire lets share the name) the modules this call loaded are unloaded again and the result is
  // false. Waits for the audio server: call it off the main thread.
  bool install();

  // The version the installed microphone device carries; nothing when the driver is missing.
  std::optional<std::string> installedVersion();

  // How long install waits for the devices to show up.
  static constexpr std::chrono::milliseconds kAppearTimeout{3000};

 private:
  bool devicesReady(std::uint32_t silenceModule, std::uint32_t writerModule,
                    std::uint32_t microphoneModule);

  std::shared_ptr<audio::AudioSystem> audio_;
};

}  // namespace orvanta
