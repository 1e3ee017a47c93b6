// The demo tone: without a phone, the app feeds the virtual microphone from a generated signal,
// a 100 ms chunk of 48 kHz stereo ten times a second with its level. The signal is the bundled
// recording "Webdriver Torso.mp3" played in a loop at a pitch that follows the voice style or,
// when the recording cannot be used, a synthesised arpeggio.
//
// start and stop are called on the main thread; chunks are made on the tone's own serial queue
// "orvanta.demo.tone" and reach the callback on the main queue. The voice style is written on the
// main thread and read by the ticks. Stopping waits out a tick that is running before it lets
// go of the recording, so no tick ever reads freed samples.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "link/options.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"

namespace orvanta {

class DemoTone : public std::enable_shared_from_this<DemoTone> {
 public:
  static constexpr std::string_view kQueueLabel = "orvanta.demo.tone";
  static constexpr double sampleRate = 48000.0;
  static constexpr int channels = 2;
  static constexpr int chunkFrames = 4800;
  // The arpeggio's notes in Hz, and the seconds each one lasts (26,400 samples).
  static constexpr std::array<double, 4> frequencies{220.0, 277.18, 329.63, 440.0};
  static constexpr double noteDuration = 0.55;
  // Bytes of one chunk: 4,800 floats of the left channel, then 4,800 of the right.
  static constexpr std::size_t kChunkBytes = std::size_t(chunkFrames) * channels * sizeof(float);

  // Receives one chunk and its level (0 to 1), on the main thread.
  using ChunkCallback = std::function<void(const std::vector<std::uint8_t>& chunk, float level)>;

  struct Options {
    // Where the recording is looked up; the environment's app bundle when none.
    std::shared_ptr<const Bundle> bundle;
    // Where the "demoTone: " lines go; DiagLog::log when empty.
    std::function<void(std::string_view)> log;
  };

  static std::shared_ptr<DemoTone> make(dispatch::Dispatcher& dispatcher, Options options = {});
  ~DemoTone();
  DemoTone(const DemoTone&) = delete;
  DemoTone& operator=(const DemoTone&) = delete;

  // The playback speed of each voice style: off 1.0, chipmunk 1.8, deep 0.55, alien 1.4.
  static double pitchRatio(VoiceStyle style);

  // Main thread.
  void start(ChunkCallback callback);
  void stop();
  void setStyle(VoiceStyle style) { style_.store(style, std::memory_order_relaxed); }
  VoiceStyle style() const { return style_.load(std::memory_order_relaxed); }

  // Decodes the bundled recording into fileL and fileR at 48 kHz; false (with a log line when it
  // could be opened) when it cannot be used.
  bool loadBuiltInMp3();

  // Makes one chunk and posts it to the callback; run by the timer on the tone's queue.
  void tick(const ChunkCallback& callback);

  const dispatch::QueuePtr& queue() const { return queue_; }
  bool usingFile() const { return usingFile_.load(std::memory_order_acquire); }
  // Owned by the running ticks: read them on the tone's queue, or while no timer runs.
  std::int64_t frames() const { return frames_; }
  double readPos() const { return readPos_; }
  std::size_t recordingFrames() const { return fileL_.size(); }

 private:
  DemoTone(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue, Options options);
  void log(std::string_view message) const;
  // Cancels the timer and waits for a tick that is running.
  void cancelTimer();

  const dispatch::QueuePtr queue_;
  const dispatch::QueuePtr mainQueue_;
  const Options options_;

  std::atomic<VoiceStyle::Value> style_{VoiceStyle::off};
  std::atomic<bool> usingFile_{false};

  // Main thread.
  std::shared_ptr<dispatch::Timer> timer_;
  // Written on the main thread only while no timer exists (start, and stop once the running
  // tick is over); read and advanced by the ticks otherwise.
  std::int64_t frames_ = 0;
  std::vector<float> fileL_;
  std::vector<float> fileR_;
  double readPos_ = 0;
};

}  // namespace orvanta
