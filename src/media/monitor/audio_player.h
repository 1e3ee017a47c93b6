// Local monitoring's playback: the buffers read back from the virtual microphone are played on
// the default output through a playback stream (the engine and its one player node).
//
// configure, start, stop and setMonitoring run on the main thread; schedule runs on the
// monitor's read-back thread. The fields schedule reads are atomics. When a buffer comes while
// monitoring but the engine or the node has stopped (for example because the output device
// went away), it is dropped and one restart is moved to the main queue; further buffers do not
// queue more restarts until that one has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/audio/audio_format.h"
#include "platform/dispatch.h"
#include "platform/playback/playback_stream.h"

namespace orvanta {

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
 public:
  struct Dependencies {
    std::shared_ptr<audio::PlaybackStream> stream;
    // Where restarts go.
    dispatch::QueuePtr mainQueue;
    // Where the "monitor: " lines go; DiagLog::log when empty.
    std::function<void(std::string_view)> log;
  };

  static std::shared_ptr<AudioPlayer> make(Dependencies dependencies);

  // Main thread.
  void configure(const audio::AudioFormat& format);
  void start();
  void stop();
  void setMonitoring(bool on);

  // Read-back thread.
  void schedule(const std::shared_ptr<audio::PCMBuffer>& buffer);

  const std::optional<audio::AudioFormat>& connectedFormat() const { return connectedFormat_; }
  bool monitoring() const { return monitoring_.load(); }
  std::int64_t scheduledBlocks() const { return scheduledBlocks_.load(); }

 private:
  explicit AudioPlayer(Dependencies dependencies);
  void log(std::string_view message) const;

  const Dependencies deps_;
  std::optional<audio::AudioFormat> connectedFormat_;  // main thread
  std::atomic<bool> hasConnectedFormat_{false};
  std::atomic<bool> monitoring_{false};
  std::atomic<std::int64_t> scheduledBlocks_{0};
  std::atomic<bool> restartPending_{false};
};

}  // namespace orvanta
