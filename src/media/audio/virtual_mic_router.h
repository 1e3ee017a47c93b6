// The one object that writes audio into the virtual microphone driver.
//
// While it routes, a real-time I/O callback on the driver's writer device plays a lock-free ring
// into the device's output; every chunk fed in (from the phone or the demo tone) is converted to
// the device's format and written into the ring; the driver presents the signal on its
// microphone device, which the router makes the system's default input while it routes and gives
// back when it stops. It starts and stops itself when a phone connects or disconnects, unless the
// user has taken the switch in hand.
//
// The sound server can go away under it (a restart takes modules loaded by hand with it, and a
// restarted server picks its own default input). While the writer device is missing the router
// writes nothing into the ring, and it writes again once the device is back (the audio system
// runs the callback again by itself); it takes the default input again on the new server and,
// for a moment after that, takes it back from a session manager that puts back the choice it
// remembered from before. This runs on the audio system's news, handed to the main queue, when
// the router has a dispatcher.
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

namespace test {
class VirtualMicRouterPeer;
}

class VirtualMicRouter {
 public:
  // How long after taking the default input again on a restarted server the router takes it
  // back from the session manager's remembered choice.
  static constexpr double kSessionManagerSeconds = 10;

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

  // --- State ---
  bool routing() const { return routing_; }

  // The one-line status for the diagnostic log: routing, chunks written, the last peak, whether
  // the callback exists, the ring's underrun, overrun (a chunk's frames beyond the ring's room
  // included) and frames held, whether the default input is taken over, whether the driver is
  // installed, chunks dropped because they could not be converted and were not 32-bit float,
  // and frames the callback skipped because too many waited.
  std::string statusText();

  // Observers are called after `routing` changes, on the dispatcher's main queue (at once
  // without a dispatcher). An observer removed before the announcement runs is not called.
  using ObserverId = std::uint64_t;
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  const std::shared_ptr<audio::AudioSystem>& audioSystem() const { return audio_; }

 private:
  friend class test::VirtualMicRouterPeer;

  static void renderProc(const audio::AudioBufferList* input, audio::AudioBufferList* output,
                         void* context);

  bool hasOutputStream(audio::DeviceID device);
  void setRoutingFlag(bool on);
  void earlyExit(const std::string& message);
  void log(const std::string& message);
  // With ioLock_ held: stops and destroys the running callback.
  void stopCallbackLocked();
  // The audio system's news, on the main queue: whether the writer device is there, and the
  // default input.
  void serverNews();
  // While routing, after the sound server came back (it restarted): once the microphone device
  // is back, makes it the default input again, and what the new server had as its default
  // becomes what stopping gives back. A set the server refuses is tried again at its next news.
  void reclaimDefaultInput();
  double now() const;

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
  // Whether the device the callback runs on is there, as the audio system's news last told: a
  // restarted server does not have modules loaded by hand, and until they are loaded again
  // nothing plays the ring.
  bool writerPresent_ = true;
  // Main thread.
  std::int64_t feedChunks_ = 0;
  bool userDisabled_ = false;
  bool autoAttempted_ = false;
  std::optional<audio::DeviceID> savedDefaultInput_;
  bool defaultInputReplaced_ = false;
  // The audio system's connection the default input was last taken over on.
  std::uint64_t takeoverConnection_ = 0;
  // Until when (monotonic seconds) a change of the default input back to what stopping gives
  // back counts as a restarted session manager's, not the user's; none outside that moment.
  std::optional<double> sessionManagerUntil_;
  audio::ServerObserverId serverObserver_ = 0;
  // Gone with the router: server news waiting on the main queue checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  float peakLevel_ = 0;
  int feedDropLogs_ = 0;
  std::int64_t droppedChunks_ = 0;
};

}  // namespace orvanta
