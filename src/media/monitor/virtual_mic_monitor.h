// Local monitoring: a second real-time I/O callback, on the virtual microphone device, reads back
// what other programs record from it and hands each cycle's samples to a sink (the app passes
// them to AudioPlayer, which plays them on the speakers).
//
// Monitoring is refused when the default output is the virtual microphone or the driver's writer
// device: the signal would be fed back into itself.
//
// start and stop are called on the main thread; the read-back runs on the audio system's thread
// and allocates one buffer per cycle. The lock guards the device, the callback, the sink, the
// read-back format and the block count; the sink is called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/audio/virtual_mic_router.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/audio_system.h"

namespace orvanta {

class VirtualMicMonitor {
 public:
  // Why monitoring could not start; the description is shown as it is (not localized).
  struct Failure {
    enum class Kind { startFailed, driverMissing, noInputFormat, outputIsVirtual };
    Kind kind;
    std::int32_t status = 0;  // startFailed only

    static Failure startFailed(std::int32_t status) { return {Kind::startFailed, status}; }
    static Failure driverMissing() { return {Kind::driverMissing, 0}; }
    static Failure noInputFormat() { return {Kind::noInputFormat, 0}; }
    static Failure outputIsVirtual() { return {Kind::outputIsVirtual, 0}; }

    std::string description() const;
    bool operator==(const Failure&) const = default;
  };

  using Sink = std::function<void(const std::shared_ptr<audio::PCMBuffer>&)>;

  struct Dependencies {
    // Finds the microphone device and carries the audio system.
    VirtualMicRouter* router = nullptr;
    // Where the "monitor: " lines go; DiagLog::log when empty.
    std::function<void(std::string_view)> log;
  };

  explicit VirtualMicMonitor(Dependencies dependencies);
  ~VirtualMicMonitor();
  VirtualMicMonitor(const VirtualMicMonitor&) = delete;
  VirtualMicMonitor& operator=(const VirtualMicMonitor&) = delete;

  // Starts reading back into `sink` (stopping a running read-back first); the failure when it
  // cannot.
  std::optional<Failure> start(Sink sink);
  // Safe when not running.
  void stop();

  // The format of the delivered buffers (32-bit float, non-interleaved, the device's input rate
  // and channels); kept after a stop.
  std::optional<audio::AudioFormat> readbackFormat() const;
  std::int64_t readbackBlocks() const;
  bool isRunning() const;

 private:
  struct ProcContext;
  static void readbackProc(const audio::AudioBufferList* input, audio::AudioBufferList* output,
                           void* context);
  void readback(const audio::AudioBufferList& input, const audio::AudioFormat& format);
  void log(std::string_view message) const;

  VirtualMicRouter& router_;
  const std::function<void(std::string_view)> log_;

  mutable std::mutex lock_;
  std::optional<audio::DeviceID> deviceID_;
  std::optional<audio::IOProcID> procID_;
  std::shared_ptr<const Sink> sink_;
  std::optional<audio::AudioFormat> readbackFormat_;
  std::int64_t readbackBlocks_ = 0;
  std::unique_ptr<ProcContext> procContext_;
};

}  // namespace orvanta
