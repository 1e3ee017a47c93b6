/*
 * Plays read-back buffers through the playback stream. configure reconnects the stream to a new
 * format and restarts playing if monitoring is on. setMonitoring switches playing on and off, and
 * schedule hands each buffer to the stream from the read-back thread. A buffer that arrives while
 * the engine or player is stopped is dropped, and at most one restart is posted to the main queue
 * until that restart runs.
 */
#include "media/monitor/audio_player.h"

#include <fmt/format.h>

#include <cmath>

#include "support/diag_log.h"

namespace orvanta {

std::shared_ptr<AudioPlayer> AudioPlayer::make(Dependencies dependencies) {
  return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(dependencies)));
}

AudioPlayer::AudioPlayer(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void AudioPlayer::log(std::string_view message) const {
  if (deps_.log) {
    deps_.log(message);
  } else {
    DiagLog::log(message);
  }
}

void AudioPlayer::configure(const audio::AudioFormat& format) {
  // The same format on a connected stream does nothing; otherwise the engine is stopped before
  // reconnecting.
  if (connectedFormat_ == format && deps_.stream->isConnected()) return;
  connectedFormat_ = format;
  hasConnectedFormat_.store(true);
  deps_.stream->stopEngine();
  deps_.stream->connect(format);
  if (monitoring_.load()) start();
  log(fmt::format("monitor: 播放链路 {}Hz/{}ch", std::lround(format.sampleRate()),
                  format.channelCount()));
}

void AudioPlayer::start() {
  if (!connectedFormat_) return;
  if (!deps_.stream->isEngineRunning()) {
    std::string error;
    if (!deps_.stream->startEngine(error)) {
      log("monitor: 播放引擎启动失败 " + error);
      return;
    }
  }
  deps_.stream->play();
}

void AudioPlayer::stop() {
  deps_.stream->pause();
  deps_.stream->stopEngine();
}

void AudioPlayer::setMonitoring(bool on) {
  if (on == monitoring_.load()) return;
  monitoring_.store(on);
  if (on) {
    start();
  } else {
    deps_.stream->pause();
    deps_.stream->stopEngine();
  }
}

void AudioPlayer::schedule(const std::shared_ptr<audio::PCMBuffer>& buffer) {
  // The atomic flag is read here instead of connectedFormat_, which belongs to the main thread.
  if (!buffer || !monitoring_.load() || !hasConnectedFormat_.load()) return;
  if (deps_.stream->isEngineRunning() && deps_.stream->isPlaying()) {
    if (!deps_.stream->schedule(*buffer)) return;  // the output is behind: this one is dropped
    const std::int64_t blocks = scheduledBlocks_.fetch_add(1) + 1;
    // Logs at blocks 1, 501, 1001 and so on.
    if (blocks % 500 == 1) log(fmt::format("monitor: 已播放 {} 块", blocks));
    return;
  }
  // The engine may have been stopped by a device change: start it again, once.
  if (restartPending_.exchange(true)) return;
  deps_.mainQueue->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->restartPending_.store(false);
    // Monitoring may have been switched off since the buffer came.
    if (self->monitoring_.load()) self->start();
  });
}

}  // namespace orvanta
