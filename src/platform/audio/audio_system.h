// The audio device system: devices, their formats, real-time I/O callbacks and the default
// input and output.
//
// Devices are addressed by a numeric identifier (0 is never a device) and found by their unique
// identifier (a stable text) or their name. A device has output streams (it plays what its I/O
// callbacks write), input streams (it hands captured audio to its I/O callbacks), or both.
//
// Reads return nothing when they fail; changes return a status (0 for success). Two backends
// implement the interface:
//  - PulseAudioSystem: a PulseAudio server (PipeWire desktops serve the same protocol);
//  - SimAudioSystem: devices in the process, for tests and headless runs.
//
// Real-time callbacks are a plain function pointer and a context pointer, so that nothing on the
// real-time path needs to be allocated, copied or reference counted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::audio {

using DeviceID = std::uint32_t;
inline constexpr DeviceID kNoDevice = 0;

using IOProcID = std::uint64_t;

using ServerObserverId = std::uint64_t;
inline constexpr IOProcID kNoIOProc = 0;

// 0 for success; the other values are the codes below (four-character codes, as audio
// hardware statuses are usually written).
using Status = std::int32_t;

namespace status {
constexpr Status fourCC(const char (&code)[5]) {
  return Status((std::uint32_t(std::uint8_t(code[0])) << 24) |
                (std::uint32_t(std::uint8_t(code[1])) << 16) |
                (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3])));
}
inline constexpr Status ok = 0;
inline constexpr Status unspecified = fourCC("what");   // the call failed
inline constexpr Status badDevice = fourCC("!dev");     // no such device
inline constexpr Status badProc = fourCC("!prc");       // no such I/O callback
inline constexpr Status unsupported = fourCC("unop");   // the device refuses the change
inline constexpr Status illegalValue = fourCC("nope");  // a value out of the device's range
inline constexpr Status notReady = fourCC("stop");      // no connection to the audio server
inline constexpr Status timedOut = fourCC("time");      // the audio server did not answer
}  // namespace status

// Which side of a device a question is about.
enum class Scope { global, input, output };

// The format of one of a device's streams, as the device reports it.
struct StreamDescription {
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  bool isFloat = false;
  bool isNonInterleaved = false;
  // Bytes of one frame in one buffer: the size of one sample for non-interleaved formats.
  std::uint32_t bytesPerFrame = 0;
};

// One block of samples handed to or from an I/O callback: interleaved when numberChannels is
// above 1, one channel otherwise.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;  // numberBuffers entries
};

// A real-time I/O callback. `input` holds what an input device captured (null for a device
// without input), `output` what an output device plays next (null for a device without output);
// the output buffers hold silence on entry. Runs on the backend's audio thread: it must not
// lock, allocate or block.
using IOProc = void (*)(const AudioBufferList* input, AudioBufferList* output, void* context);

// A module of the audio server (the virtual microphone driver consists of two).
struct ModuleInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Devices. Lookups answer from what the backend already knows and never wait for the audio
  // server.
  virtual std::optional<DeviceID> deviceForUID(std::string_view uid) = 0;
  virtual std::optional<std::vector<DeviceID>> devices() = 0;
  virtual std::optional<std::string> deviceName(DeviceID device) = 0;
  virtual std::optional<std::string> deviceUID(DeviceID device) = 0;
  // Every device with that unique identifier. Some servers (PipeWire) let two devices share
  // one; deviceForUID then gives the one known longest.
  virtual std::vector<DeviceID> devicesForUID(std::string_view uid) {
    if (auto device = deviceForUID(uid)) return {*device};
    return {};
  }
  // A descriptive property of the device (for example its driver's version).
  virtual std::optional<std::string> deviceProperty(DeviceID device, std::string_view key) = 0;
  // The index of the server module that made the device; nothing for a device no module made,
  // or a backend without modules.
  virtual std::optional<std::uint32_t> deviceModule(DeviceID) { return std::nullopt; }
  // Number of streams on one side of the device.
  virtual std::optional<std::uint32_t> streamCount(DeviceID device, Scope scope) = 0;
  virtual std::optional<StreamDescription> streamFormat(DeviceID device, Scope scope) = 0;

  virtual std::optional<double> nominalSampleRate(DeviceID device) = 0;
  virtual Status setNominalSampleRate(DeviceID device, double rate) = 0;
  // Frames per I/O cycle.
  virtual std::optional<std::uint32_t> bufferFrameSize(DeviceID device) = 0;
  virtual Status setBufferFrameSize(DeviceID device, std::uint32_t frames) = 0;

  // I/O callbacks. A created callback runs from start until stop; stop is synchronous: once it
  // returns, the callback is not running and never runs again until the next start. Destroying
  // a running callback stops it first.
  virtual Status createIOProc(DeviceID device, IOProc proc, void* context, IOProcID& id) = 0;
  virtual Status destroyIOProc(DeviceID device, IOProcID id) = 0;
  virtual Status start(DeviceID device, IOProcID id) = 0;
  virtual Status stop(DeviceID device, IOProcID id) = 0;

  // The system's default devices.
  virtual std::optional<DeviceID> defaultInputDevice() = 0;
  virtual Status setDefaultInputDevice(DeviceID device) = 0;
  virtual std::optional<DeviceID> defaultOutputDevice() = 0;

  // The server's comings and goings. The backend counts the times it got connected to a server
  // with its devices read (0 before the first; a server that restarted makes a new one), and
  // tells each observer, on a thread of its own, when that count grew, the connection was lost,
  // a device appeared or went, or the default input or output changed (another program, or a
  // session manager, may change them). An observer must not call the backend back on that
  // thread: it hands the news to its own queue. Once removeServerObserver returns, that observer is
  // never called again. Backends without a server answer 0 and call nobody (or, in process, tell
  // of the defaults their caller sets).
  virtual std::uint64_t connectionCount() const { return 0; }
  virtual ServerObserverId addServerObserver(std::function<void()>) { return 0; }
  virtual void removeServerObserver(ServerObserverId) {}

  // Server modules. These talk to the audio server and wait (boundedly) for its answer: call
  // them off the main thread. Backends without modules answer status::unsupported.
  virtual std::optional<std::vector<ModuleInfo>> modules() = 0;
  virtual Status loadModule(std::string_view name, std::string_view argument,
                            std::uint32_t& index) = 0;
  virtual Status unloadModule(std::uint32_t index) = 0;
};

}  // namespace orvanta::audio
