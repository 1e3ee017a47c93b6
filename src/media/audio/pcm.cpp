/*
 * Turns an announced AudioConfig into a format, cuts raw chunk bytes into PCM buffers of that
 * format, and passes them through a kept converter. configure fixes the source and target pair and
 * keeps the converter across chunks; until it has placed one, convert returns each buffer
 * unchanged.
 */
#include "media/audio/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvanta {

namespace PCM {

std::optional<audio::AudioFormat> makeFormat(const AudioConfig& config) {
  // Written as a negated comparison so that a NaN rate fails too.
  if (!(config.sampleRate >= kMinSampleRate) || config.sampleRate > kMaxSampleRate) {
    return std::nullopt;
  }
  if (config.channels < 1 || config.channels > kMaxChannels) return std::nullopt;
  return audio::AudioFormat::make(
      config.isFloat ? audio::CommonFormat::float32 : audio::CommonFormat::int16, config.sampleRate,
      std::uint32_t(config.channels), !config.isNonInterleaved);
}

std::size_t frameCount(std::span<const std::uint8_t> chunk, const audio::AudioFormat& format) {
  const std::size_t bytesPerFrame = format.streamDescription().bytesPerFrame;
  if (bytesPerFrame == 0) return 0;
  const std::size_t channels = format.channelCount();
  // A one-channel non-interleaved format has a single plane, so it counts as packed.
  const bool planar = !format.isInterleaved() && channels > 1;
  // Planar example: with bytesPerFrame 2 and 2 channels, 800 bytes give 800 / (2 * 2) = 200
  // frames.
  return planar ? chunk.size() / (bytesPerFrame * channels) : chunk.size() / bytesPerFrame;
}

std::shared_ptr<audio::PCMBuffer> makeBuffer(std::span<const std::uint8_t> chunk,
                                             const audio::AudioFormat& format,
                                             std::size_t maxFrames) {
  const std::size_t bytesPerFrame = format.streamDescription().bytesPerFrame;
  if (bytesPerFrame == 0) return nullptr;
  const std::size_t channels = format.channelCount();
  const bool planar = !format.isInterleaved() && channels > 1;
  // Planes sit where the whole chunk puts them, however few frames are taken from each.
  const std::size_t chunkFrames = frameCount(chunk, format);
  const std::size_t frames = std::min(chunkFrames, maxFrames);
  // The upper bound keeps the cast to the buffer's 32-bit frame count from cutting the value.
  if (frames == 0 || frames > std::numeric_limits<std::uint32_t>::max()) return nullptr;

  auto buffer = audio::PCMBuffer::make(format, std::uint32_t(frames));
  if (!buffer) return nullptr;
  buffer->setFrameLength(std::uint32_t(frames));
  audio::AudioBufferList* list = buffer->mutableAudioBufferList();
  if (!planar) {
    if (list->numberBuffers >= 1 && list->buffers[0].data != nullptr) {
      std::memcpy(list->buffers[0].data, chunk.data(),
                  std::min<std::size_t>(
                      {chunk.size(), frames * bytesPerFrame, list->buffers[0].dataByteSize}));
    }
    return buffer;
  }
  // Example: 200 chunk frames of 2 bytes with maxFrames 50 put plane 1 at byte 400, of which 100
  // bytes are copied.
  const std::size_t planeBytes = chunkFrames * bytesPerFrame;
  for (std::size_t i = 0; i < channels; ++i) {
    if (i >= list->numberBuffers || list->buffers[i].data == nullptr) break;
    std::memcpy(list->buffers[i].data, chunk.data() + i * planeBytes,
                std::min<std::size_t>(frames * bytesPerFrame, list->buffers[i].dataByteSize));
  }
  return buffer;
}

}  // namespace PCM

bool PCMConverter::configure(const audio::AudioFormat& source, const audio::AudioFormat& target) {
  // Dropping the converter here makes convert pass buffers through untouched.
  if (source == target) {
    converter_.reset();
    sourceFormat_ = source;
    targetFormat_ = target;
    return false;
  }
  // Only the same pair with a converter already in place skips rebuilding; a pair that failed
  // before is tried again.
  if (converter_ && sourceFormat_ == source && targetFormat_ == target) return true;
  converter_ = audio::AudioConverter::make(source, target);
  // Recorded even when make failed, leaving isReady false and convert passing buffers through.
  sourceFormat_ = source;
  targetFormat_ = target;
  return converter_ != nullptr;
}

std::shared_ptr<audio::PCMBuffer> PCMConverter::convert(
    const std::shared_ptr<audio::PCMBuffer>& buffer) {
  if (!converter_ || !targetFormat_) return buffer;
  if (!buffer) return nullptr;
  const double ratio = targetFormat_->sampleRate() / buffer->format().sampleRate();
  // Example: 480 frames from 16,000 Hz to 48,000 Hz give room for 480 * 3 + 64 = 1,504 frames.
  const double capacity = std::trunc(double(buffer->frameLength()) * ratio) + 64;
  // Chunks are far below this; a capacity that would not fit a frame count converts nothing.
  if (!(capacity <= double(std::numeric_limits<std::uint32_t>::max()))) return nullptr;
  auto output = audio::PCMBuffer::make(*targetFormat_, std::uint32_t(capacity));
  if (!output) return nullptr;
  if (converter_->convert(buffer.get(), *output) == audio::AudioConverter::OutputStatus::error) {
    return nullptr;
  }
  // An empty output returns nothing, so callers never receive a zero-frame buffer.
  if (output->frameLength() == 0) return nullptr;
  return output;
}

}  // namespace orvanta
