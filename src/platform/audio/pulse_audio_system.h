// The audio system of a PulseAudio server (PipeWire desktops serve the same protocol).
//
// Sinks are devices with one output stream and sources devices with one input stream; a device's
// unique identifier is its PulseAudio name and its name is its description. Device numbers are
// given out by this backend and stay with a name for the life of the object. pipewire-pulse lets
// a second sink or source take a name that is in use (PulseAudio renames it): such a device gets
// a number of its own, for as long as it exists, and lookups by name give the one known longest.
//
// The backend follows the server's devices and defaults in the background (a threaded main loop
// subscribed to changes), so lookups answer from that picture at once and never wait for the
// server; a change made by another client shows up a moment later. The default output is also
// asked of the server every second, since pipewire-pulse does not always tell a connection of
// the user's choice. Server observers are called on the main loop's thread.
//
// A server that goes away (it crashed or was restarted) empties the picture at once: every device
// counts as missing until the connection is back. The backend tries again after 0.1 s, then
// after pauses doubling up to 2 s, for as long as it lives. Once connected again it loads the
// modules it had loaded itself that the server no longer has (a module unloaded while connected,
// by us or anyone, is not put back), and every I/O callback that was started and not stopped
// runs again as soon as its device is back, with the same device number, callback and context.
//
// An I/O callback on a sink is a 32-bit float playback stream at the sink's rate and channels,
// filled from the stream's write callback straight into the server's buffer (no copy, no
// allocation); on a source it is a record stream read the same way. Its buffer frame size sets
// the stream's request size. A sink's or source's rate is fixed when it is made, so a rate change
// is refused (status::unsupported) unless it names the current rate.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/audio_system.h"

namespace orvanta::audio {

struct PulseAudioOptions {
  // The server to connect to ("unix:/path/to/socket"); empty for the session's default server.
  std::string server;
  std::string clientName = "Orvanta";
  // Longest wait for the server's answer to a change.
  std::chrono::milliseconds timeout{5000};
};

class PulseAudioSystem final : public AudioSystem {
 public:
  // Starts connecting in the background and returns at once; nothing when the main loop cannot
  // be made.
  static std::shared_ptr<PulseAudioSystem> create(PulseAudioOptions options = {});
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  // True while connected with the server's devices and defaults read (and our modules back).
  bool isReady() const;
  // Waits until ready, the current attempt to connect failed or the timeout passed; true when
  // ready.
  bool waitUntilReady(std::chrono::milliseconds timeout);

  std::optional<DeviceID> deviceForUID(std::string_view uid) override;
  std::optional<std::vector<DeviceID>> devices() override;
  std::optional<std::string> deviceName(DeviceID device) override;
  std::optional<std::string> deviceUID(DeviceID device) override;
  std::vector<DeviceID> devicesForUID(std::string_view uid) override;
  std::optional<std::string> deviceProperty(DeviceID device, std::string_view key) override;
  std::optional<std::uint32_t> deviceModule(DeviceID device) override;
  std::optional<std::uint32_t> streamCount(DeviceID device, Scope scope) override;
  std::optional<StreamDescription> streamFormat(DeviceID device, Scope scope) override;
  std::optional<double> nominalSampleRate(DeviceID device) override;
  Status setNominalSampleRate(DeviceID device, double rate) override;
  std::optional<std::uint32_t> bufferFrameSize(DeviceID device) override;
  Status setBufferFrameSize(DeviceID device, std::uint32_t frames) override;
  Status createIOProc(DeviceID device, IOProc proc, void* context, IOProcID& id) override;
  Status destroyIOProc(DeviceID device, IOProcID id) override;
  Status start(DeviceID device, IOProcID id) override;
  Status stop(DeviceID device, IOProcID id) override;
  std::optional<DeviceID> defaultInputDevice() override;
  Status setDefaultInputDevice(DeviceID device) override;
  std::optional<DeviceID> defaultOutputDevice() override;
  std::uint64_t connectionCount() const override;
  ServerObserverId addServerObserver(std::function<void()> observer) override;
  void removeServerObserver(ServerObserverId id) override;
  std::optional<std::vector<ModuleInfo>> modules() override;
  Status loadModule(std::string_view name, std::string_view argument,
                    std::uint32_t& index) override;
  Status unloadModule(std::uint32_t index) override;

  struct Impl;

 private:
  explicit PulseAudioSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::audio
