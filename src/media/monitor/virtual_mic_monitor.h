// Local monitoring: a second real-time I/O callback, on the virtual microphone device, reads back
// what other programs record from it and hands each cycle's samples to a sink (the app passes
// them to AudioPlayer, which plays them on the speakers).
//
// Monitoring is refused when the default output is the virtual microphone or the driver's writer
// device: the signal would be fed back into itself. The playback follows the default output, so
// the same holds while monitoring: when the sound server tells of a default output that feeds the
// microphone, the read-back stops, and whoever started it hears why.
//
// start and stop are called on the main thread (the queue of the dependencies), where the sound
// server's news is handled too; the read-back runs on the audio system's thread and allocates one
// buffer per cycle. The lock guards the device, the callback, the sink, the read-back format and
// the block count; the sink is called outside it.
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
#include "platform/dispatch.h"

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
  // Called on the queue when the read-back stopped by itself, with the reason.
  using Stopped = std::function<void(const Failure&)>;

  struct Dependencies {
    // Finds the microphone device and carries the audio system.
    VirtualMicRouter* router = nullptr;
    // Where the "monitor: " lines go; DiagLog::log when empty.
    std::function<void(std::string_view)> log;
    // The main queue, where the sound server's news is looked at; none: the news is not
    // followed, and only start checks the default output.
    dispatch::QueuePtr queue;
  };

  explicit VirtualMicMonitor(Dependencies dependencies);
  ~VirtualMicMonitor();
  VirtualMicMonitor(const VirtualMicMonitor&) = delete;
  VirtualMicMonitor& operator=(const VirtualMicMonitor&) = delete;

  // Starts reading back into `sink` (stopping a running read-back first); the failure when it
  // cannot. `stopped` is called if the read-back later stops by itself (a default output that
  // feeds the microphone: outputIsVirtual), never after stop.
  std::optional<Failure> start(Sink sink, Stopped stopped = {});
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
  // outputIsVirtual when playing on the default output would feed the microphone `mic`.
  std::optional<Failure> checkOutput(audio::DeviceID mic);
  // The sound server had news (on the queue): the default output may have changed.
  void serverNews();

  VirtualMicRouter& router_;
  const std::function<void(std::string_view)> log_;
  const dispatch::QueuePtr queue_;
  // The audio system whose news is followed, held for the observer's removal: the monitor may
  // outlive the router, though not while reading back.
  const std::shared_ptr<audio::AudioSystem> newsSource_;
  audio::ServerObserverId serverObserver_ = 0;
  // The news hops to the queue holding this weakly: it is dropped once the monitor is gone.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Stopped stopped_;  // the queue only

  mutable std::mutex lock_;
  std::optional<audio::DeviceID> deviceID_;
  std::optional<audio::IOProcID> procID_;
  std::shared_ptr<const Sink> sink_;
  std::optional<audio::AudioFormat> readbackFormat_;
  std::int64_t readbackBlocks_ = 0;
  std::unique_ptr<ProcContext> procContext_;
};

}  // namespace orvanta
