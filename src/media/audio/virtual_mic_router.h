// The one object that writes audio into the virtual microphone driver.
//
// While it routes, a real-time I/O callback on the driver's writer device plays a lock-free ring
// into the device's output; every chunk fed in (from the phone or the demo tone) is converted to
// the device's format and written into the ring; the driver presents the signal on its
// microphone device, which the router makes the system's default input while it routes and gives
// back when it stops. It starts and stops itself when a phone connects or disconnects, unless the
// user has taken the switch in hand.
//
// Every operation runs on the main thread; the I/O callback runs on the audio system's thread
// and reads only a RingState. The io lock guards the device, the callback, the ring, the target
// format and the converter between start, stop and feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/audio/audio_ring_buffer.h"
#include "media/audio/pcm.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/audio_system.h"
#include "platform/dispatch.h"
#include "support/observer_list.h"

namespace orvanta {

class VirtualMicRouter {
 public:
  struct Dependencies {
    std::shared_ptr<audio::AudioSystem> audio;
    // Change announcements go to its main queue; without one they are made at once.
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    // Where the "virtualmic: " lines go; DiagLog::log when empty.
    std::function<void(std::string_view)> log;
    // Waits the given time on the calling thread; a plain sleep when empty.
    std::function<void(std::chrono::microseconds)> pause;
  };

  // The format the app hands in when routing starts (and the demo tone's chunk format): 32-bit
  // float, 48,000 Hz, 2 channels, non-interleaved.
  static audio::AudioFormat routingFormat();

  explicit VirtualMicRouter(Dependencies dependencies);
  ~VirtualMicRouter();
  VirtualMicRouter(const VirtualMicRouter&) = delete;
  VirtualMicRouter& operator=(const VirtualMicRouter&) = delete;

  // --- Routing ---
  // The user's switch.
  void setRouting(bool on, const std::optional<audio::AudioFormat>& sourceFormat);
  bool start(const std::optional<audio::AudioFormat>& sourceFormat);
  void stop();
  // The automatic start (a phone connected, the demo tone runs) and stop.
  void autoEnable(const std::optional<audio::AudioFormat>& sourceFormat);
  void autoDisable();
  // For the app's quit handling (quit action, SIGINT, SIGTERM): stops the callback and gives the
  // default input back.
  void shutdown();

  // One chunk of PCM in its format.
  void feed(std::span<const std::uint8_t> chunk, const audio::AudioFormat& format);

  // --- Devices ---
  std::optional<audio::DeviceID> deviceForUID(std::string_view uid);
  std::optional<audio::DeviceID> findMicDevice();
  bool isDriverInstalled() { return findMicDevice().has_value(); }
  std::optional<audio::DeviceID> micDeviceID() { return findMicDevice(); }
  void takeOverDefaultInput();
  bool setDefaultInput(audio::DeviceID device);
  // While routing, after the sound server came back (it restarted): once the microphone device
  // is back, makes it the default input again, and what the new server had as its default
  // becomes what stopping gives back. Runs by itself (through the audio system's server
  // observer, on the main queue) when the router has a dispatcher.
  void reclaimDefaultInput();

  // --- State ---
  bool routing() const { return routing_; }
  bool userDisabled() const { return userDisabled_; }
  bool autoAttempted() const { return autoAttempted_; }
  bool defaultInputReplaced() const { return defaultInputReplaced_; }
  std::optional<audio::DeviceID> savedDefaultInput() const { return savedDefaultInput_; }
  float peakLevel() const { return peakLevel_; }
  std::int64_t feedChunks() const { return feedChunks_; }
  // Chunks dropped because they could not be converted and were not 32-bit float.
  std::int64_t droppedChunks() const { return droppedChunks_; }
  std::optional<audio::DeviceID> deviceID() const;
  std::optional<audio::AudioFormat> targetFormat() const;
  // The ring's counters (0 without a ring): frames held, underrun, overrun (a chunk's frames
  // beyond the ring's room included), frames the callback skipped because too many waited.
  std::int64_t framesHeld() const;
  std::int64_t underrun() const;
  std::int64_t overrun() const;
  std::int64_t skipped() const;
  // The converter in place, for tests that check it is kept.
  const PCMConverter* converter() const { return converter_.get(); }

  // The one-line status for the diagnostic log.
  std::string statusText();

  // Observers are called after `routing` changes, on the dispatcher's main queue (at once
  // without a dispatcher). An observer removed before the announcement runs is not called.
  using ObserverId = std::uint64_t;
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  const std::shared_ptr<audio::AudioSystem>& audioSystem() const { return audio_; }

 private:
  static void renderProc(const audio::AudioBufferList* input, audio::AudioBufferList* output,
                         void* context);

  bool hasOutputStream(audio::DeviceID device);
  void setRoutingFlag(bool on);
  void earlyExit(const std::string& message);
  void log(const std::string& message);
  // With ioLock_ held: stops and destroys the running callback.
  void stopCallbackLocked();

  std::shared_ptr<audio::AudioSystem> audio_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  std::function<void(std::string_view)> log_;
  std::function<void(std::chrono::microseconds)> pause_;
  // Main thread. Shared with the announcements waiting on the main queue, which look the
  // observers up when they run.
  std::shared_ptr<ObserverList<void()>> observers_ = std::make_shared<ObserverList<void()>>();

  bool routing_ = false;
  // Guarded by ioLock_.
  mutable std::mutex ioLock_;
  std::optional<audio::DeviceID> deviceID_;
  std::optional<audio::IOProcID> ioProcID_;
  std::optional<audio::AudioFormat> targetFormat_;
  std::unique_ptr<AudioRingBuffer> ring_;
  std::unique_ptr<PCMConverter> converter_;
  std::optional<audio::AudioFormat> converterSourceFormat_;
  // What the running callback reads; replaced only while no callback runs.
  RingState ioState_;
  // Main thread.
  std::int64_t feedChunks_ = 0;
  bool userDisabled_ = false;
  bool autoAttempted_ = false;
  std::optional<audio::DeviceID> savedDefaultInput_;
  bool defaultInputReplaced_ = false;
  // The audio system's connection the default input was last taken over on.
  std::uint64_t takeoverConnection_ = 0;
  audio::ServerObserverId serverObserver_ = 0;
  // Gone with the router: server news waiting on the main queue checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  float peakLevel_ = 0;
  int feedDropLogs_ = 0;
  std::int64_t droppedChunks_ = 0;
};

}  // namespace orvanta
