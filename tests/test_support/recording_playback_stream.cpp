/*
 * A test double of the playback stream. Every call is logged under mutex_, and connect keeps the
 * format only if it is float with at most kMaxChannels channels. startEngine succeeds only after a
 * connect and while no start error is set, and schedule appends each accepted buffer to played_
 * interleaved. running_ and playing_ are atomics that are changed and read outside the lock.
 */
#include "test_support/recording_playback_stream.h"

#include <fmt/format.h>

#include <cmath>

namespace orvanta::audio {

void RecordingPlaybackStream::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

bool RecordingPlaybackStream::connect(const AudioFormat& format) {
  // Stopping first means a reconnect logs "stopEngine" before "connect …" and leaves the engine
  // stopped even when the new format is refused. A refused format keeps the earlier format_.
  stopEngine();
  record(fmt::format("connect {}/{}", std::lround(format.sampleRate()), format.channelCount()));
  if (!format.isFloat() || format.channelCount() > kMaxChannels) return false;
  std::lock_guard lock(mutex_);
  format_ = format;
  return true;
}

bool RecordingPlaybackStream::isConnected() const {
  std::lock_guard lock(mutex_);
  return format_.has_value();
}

bool RecordingPlaybackStream::startEngine(std::string& error) {
  std::lock_guard lock(mutex_);
  if (startError_ || !format_) {
    error = startError_ ? *startError_ : "not connected";
    // Pushes to calls_ directly because mutex_ is already held here; calling record() would lock
    // the non-recursive mutex again.
    calls_.push_back("startEngine failed");
    return false;
  }
  calls_.push_back("startEngine");
  running_ = true;
  return true;
}

void RecordingPlaybackStream::stopEngine() {
  record("stopEngine");
  running_ = false;
}

void RecordingPlaybackStream::play() {
  record("play");
  playing_ = true;
}

void RecordingPlaybackStream::pause() {
  record("pause");
  playing_ = false;
}

bool RecordingPlaybackStream::schedule(const PCMBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (!running_ || !playing_ || !format_) return false;
  const std::uint32_t channels = format_->channelCount();
  float* const* planes = buffer.floatChannelData();
  if (planes == nullptr || buffer.format().channelCount() != channels) return false;
  const std::uint32_t stride = buffer.stride();
  // The first layout (planes[0][j * stride + c]) takes sample c of frame j from one shared plane:
  // with 2 channels and stride 2, frame 1 channel 1 reads index 3. The second (planes[c][j *
  // stride]) takes it from channel c's own plane. A refused buffer is neither kept nor counted.
  for (std::uint32_t j = 0; j < buffer.frameLength(); ++j) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      played_.push_back(buffer.format().isInterleaved() ? planes[0][j * stride + c]
                                                        : planes[c][j * stride]);
    }
  }
  ++scheduled_;
  return true;
}

void RecordingPlaybackStream::failEngineStart(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}

// Unlike stopEngine, this logs nothing, so calls() shows no "stopEngine" for a lost output.
void RecordingPlaybackStream::simulateOutputLoss() { running_ = false; }

std::vector<std::string> RecordingPlaybackStream::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingPlaybackStream::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<AudioFormat> RecordingPlaybackStream::connectedFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

std::vector<float> RecordingPlaybackStream::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

std::size_t RecordingPlaybackStream::scheduledBuffers() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

}  // namespace orvanta::audio
