// An audio system in the process: devices made by the caller, every call recorded and open to
// injected failures, a loopback from one device's output to another's input (as the virtual
// microphone driver does), and I/O cycles run either by the caller (pump, deterministic) or by a
// clock thread in real time (headless runs). Its server observers hear of the defaults the caller
// sets (setDefaultInput, setDefaultOutput), on the caller's thread; it has no server to lose, and
// devices the caller adds or removes are no news.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_system.h"
#include "platform/audio/server_observers.h"

namespace orvanta::audio {

class SimAudioSystem final : public AudioSystem {
 public:
  struct StreamSpec {
    // Channels as the stream format reports them; 0 is allowed (such a device hands its
    // callbacks one-channel buffers).
    std::uint32_t channels = 2;
    // The callbacks get one buffer per channel instead of one interleaved buffer.
    bool nonInterleavedBuffers = false;
  };
  struct DeviceSpec {
    std::string uid;
    std::string name;
    double sampleRate = 48000;
    std::uint32_t bufferFrames = 512;
    std::optional<StreamSpec> output;
    std::optional<StreamSpec> input;
    std::map<std::string, std::string, std::less<>> properties;
  };
  // The interface's calls, for failure injection.
  enum class Call {
    deviceForUID,
    devices,
    deviceName,
    deviceUID,
    deviceProperty,
    streamCount,
    streamFormat,
    nominalSampleRate,
    setNominalSampleRate,
    bufferFrameSize,
    setBufferFrameSize,
    createIOProc,
    destroyIOProc,
    start,
    stop,
    defaultInputDevice,
    setDefaultInputDevice,
    defaultOutputDevice,
  };

  SimAudioSystem();
  ~SimAudioSystem() override;

  // --- Setting up ---
  DeviceID addDevice(DeviceSpec spec);
  // Removes the device; its callbacks stop.
  void removeDevice(DeviceID device);
  // Sets a default directly (none for no default), bypassing the recorded calls, as another
  // program or the user would: a change is news to the server observers.
  void setDefaultInput(std::optional<DeviceID> device);
  void setDefaultOutput(std::optional<DeviceID> device);
  // What `from` plays goes to the input of `to` (which may be `from` itself), channel by channel;
  // a one-channel output goes to every input channel.
  void setLoopback(DeviceID from, DeviceID to);

  // The next `times` calls of `call` (about `device`, or about any device when none is given)
  // fail with `status`; reads then yield nothing. A negative count fails until cleared.
  void injectFailure(Call call, Status failure = status::unspecified,
                     std::optional<DeviceID> device = std::nullopt, int times = -1);
  void clearFailures();

  // Every call made through the AudioSystem interface in order ("setNominalSampleRate 1 48000"),
  // with the caller's notes in between.
  std::vector<std::string> callLog() const;
  void note(std::string text);
  void clearCallLog();

  // --- Running ---
  // One I/O cycle of `frames` frames on the device's running callbacks, in the order they were
  // created: input from the device's pending input (silence where it runs short), output silent
  // on entry. What the device plays goes to its loopback target's input, or is kept as played.
  // False when no callback runs on the device.
  bool pump(DeviceID device, std::uint32_t frames);
  // Takes what the device played (without a loopback), interleaved at its output channels.
  std::vector<float> takePlayed(DeviceID device);
  // Takes the device's pending input, interleaved at its input channels.
  std::vector<float> takeInput(DeviceID device);
  // Appends interleaved samples to the device's pending input.
  void pushInput(DeviceID device, std::span<const float> samples);

  // A thread that runs, in real time, one cycle of bufferFrames on every device with a running
  // callback each time that many frames are due at the device's rate.
  void startClock();
  void stopClock();

  // --- Inspecting ---
  std::optional<double> sampleRateOf(DeviceID device) const;
  std::optional<std::uint32_t> bufferFramesOf(DeviceID device) const;
  // Callbacks created on the device, and how many of them run.
  std::size_t procCount(DeviceID device) const;
  std::size_t runningProcCount(DeviceID device) const;

  // --- AudioSystem ---
  std::optional<DeviceID> deviceForUID(std::string_view uid) override;
  std::optional<std::vector<DeviceID>> devices() override;
  std::optional<std::string> deviceName(DeviceID device) override;
  std::optional<std::string> deviceUID(DeviceID device) override;
  std::optional<std::string> deviceProperty(DeviceID device, std::string_view key) override;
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
  ServerObserverId addServerObserver(std::function<void()> observer) override;
  void removeServerObserver(ServerObserverId id) override;
  std::optional<std::vector<ModuleInfo>> modules() override;
  Status loadModule(std::string_view name, std::string_view argument,
                    std::uint32_t& index) override;
  Status unloadModule(std::uint32_t index) override;

 private:
  struct Proc {
    IOProcID id;
    IOProc proc;
    void* context;
    bool running = false;
  };
  struct Device {
    DeviceSpec spec;
    std::vector<Proc> procs;
    std::optional<DeviceID> loopback;
    std::vector<float> pendingInput;  // interleaved at the input channels
    std::vector<float> played;        // interleaved at the output channels
    // Cycle buffers, sized before the callbacks run.
    std::vector<float> inputSamples;
    std::vector<float> outputSamples;
    std::vector<AudioBuffer> inputBuffers;
    std::vector<AudioBuffer> outputBuffers;
    double framesOwed = 0;  // clock thread
  };
  struct Failure {
    Call call;
    Status status;
    std::optional<DeviceID> device;
    int times;
  };

  // With mutex_ held.
  std::optional<Status> failure(Call call, std::optional<DeviceID> device);
  void record(std::string entry);
  Device* find(DeviceID device);
  const Device* find(DeviceID device) const;
  bool pumpLocked(DeviceID device, std::uint32_t frames);
  void appendBounded(std::vector<float>& queue, std::span<const float> samples,
                     std::size_t maxSamples);
  void clockLoop();

  mutable std::mutex mutex_;
  std::map<DeviceID, Device> devices_;
  DeviceID nextDevice_ = 1;
  IOProcID nextProc_ = 1;
  std::optional<DeviceID> defaultInput_;
  std::optional<DeviceID> defaultOutput_;
  std::vector<Failure> failures_;
  std::vector<std::string> log_;

  ServerObservers observers_;

  std::thread clock_;
  std::condition_variable clockWake_;
  bool clockRunning_ = false;
};

}  // namespace orvanta::audio
