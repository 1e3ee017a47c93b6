// A playback stream that keeps what it is asked to do and what it plays, for tests: every call
// is written into a log, starting the engine can be made to fail, the engine can be stopped as
// by the output going away, and scheduled buffers are kept as interleaved samples.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/playback/playback_stream.h"

namespace orvanta::audio {

class RecordingPlaybackStream final : public PlaybackStream {
 public:
  bool connect(const AudioFormat& format) override;
  bool isConnected() const override;
  bool startEngine(std::string& error) override;
  void stopEngine() override;
  void play() override;
  void pause() override;
  bool isEngineRunning() const override { return running_.load(); }
  bool isPlaying() const override { return playing_.load(); }
  bool schedule(const PCMBuffer& buffer) override;

  // The next engine starts fail with `error` while it is set.
  void failEngineStart(std::optional<std::string> error);
  // The engine stops by itself, as when the output device goes away.
  void simulateOutputLoss();

  // "connect 48000/2", "startEngine", "startEngine failed", "stopEngine", "play", "pause".
  std::vector<std::string> calls() const;
  void clearCalls();
  std::optional<AudioFormat> connectedFormat() const;
  // Everything scheduled and taken, interleaved at the connected channel count.
  std::vector<float> played() const;
  std::size_t scheduledBuffers() const;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<AudioFormat> format_;
  std::optional<std::string> startError_;
  std::vector<float> played_;
  std::size_t scheduled_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> playing_{false};
};

}  // namespace orvanta::audio
