/*
 * Checks PCM formats and builds buffers for them: PCMBuffer::make lays out one zeroed block cut
 * into equal slices, points the buffer list and the per-channel pointers into it, and
 * setFrameLength keeps the list's byte sizes in step with the valid frame count.
 */
#include "platform/audio/audio_format.h"

#include <fmt/format.h>

#include <cmath>
#include <new>

namespace orvanta::audio {

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channels, bool interleaved) {
  // isfinite keeps out NaN, which a plain <= 0 test would let through, and infinities.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channels == 0 || channels > kMaxChannels) return std::nullopt;
  return AudioFormat(commonFormat, sampleRate, channels, interleaved);
}

StreamDescription AudioFormat::streamDescription() const {
  StreamDescription d;
  d.sampleRate = sampleRate_;
  d.channelsPerFrame = channels_;
  d.bitsPerChannel = bytesPerSample() * 8;
  d.isFloat = isFloat();
  d.isNonInterleaved = !interleaved_;
  // Example: float stereo takes 8 bytes a frame interleaved; non-interleaved, 4, one sample in one
  // plane.
  d.bytesPerFrame = interleaved_ ? bytesPerSample() * channels_ : bytesPerSample();
  return d;
}

std::string AudioFormat::description() const {
  return fmt::format("{} ch, {} Hz, {}, {}", channels_, sampleRate_,
                     isFloat() ? "Float32" : "Int16", interleaved_ ? "inter" : "non-inter");
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity) {}

PCMBuffer::~PCMBuffer() = default;

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0) return nullptr;
  const std::uint32_t channels = format.channelCount();
  const std::uint32_t bufferCount = format.isInterleaved() ? 1 : channels;
  const std::uint32_t channelsPerBuffer = format.isInterleaved() ? channels : 1;
  // Example: 48000 frames of float stereo need one buffer of 384000 bytes interleaved, or two of
  // 192000 non-interleaved.
  const std::size_t bytesPerBuffer =
      std::size_t(frameCapacity) * format.bytesPerSample() * channelsPerBuffer;
  if (bytesPerBuffer > 0xFFFF'FFFFu) return nullptr;  // byte sizes are 32-bit

  std::shared_ptr<PCMBuffer> buffer(new (std::nothrow) PCMBuffer(format, frameCapacity));
  if (!buffer) return nullptr;
  // The () zeroes the samples; only one of the two channel-pointer arrays is made, chosen by the
  // format, and every failed allocation is caught by the one check below.
  buffer->memory_.reset(new (std::nothrow) std::uint8_t[bytesPerBuffer * bufferCount]());
  buffer->buffers_.reset(new (std::nothrow) AudioBuffer[bufferCount]);
  if (format.isFloat()) {
    buffer->floatChannels_.reset(new (std::nothrow) float*[bufferCount]);
  } else {
    buffer->int16Channels_.reset(new (std::nothrow) std::int16_t*[bufferCount]);
  }
  if (!buffer->memory_ || !buffer->buffers_ ||
      (!buffer->floatChannels_ && !buffer->int16Channels_)) {
    return nullptr;
  }
  for (std::uint32_t i = 0; i < bufferCount; ++i) {
    std::uint8_t* data = buffer->memory_.get() + i * bytesPerBuffer;
    buffer->buffers_[i] = AudioBuffer{channelsPerBuffer, 0, data};
    if (buffer->floatChannels_) {
      buffer->floatChannels_[i] = reinterpret_cast<float*>(data);
    } else {
      buffer->int16Channels_[i] = reinterpret_cast<std::int16_t*>(data);
    }
  }
  buffer->list_ = AudioBufferList{bufferCount, buffer->buffers_.get()};
  return buffer;
}

bool PCMBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > capacity_) return false;
  length_ = frames;
  const std::uint32_t bytesPerFrame = format_.streamDescription().bytesPerFrame;
  for (std::uint32_t i = 0; i < list_.numberBuffers; ++i) {
    // Each buffer gets frames times bytesPerFrame; since frames never exceeds the capacity, make's
    // 32-bit check keeps this product in range.
    list_.buffers[i].dataByteSize = frames * bytesPerFrame;
  }
  return true;
}

float* const* PCMBuffer::floatChannelData() const { return floatChannels_.get(); }

std::int16_t* const* PCMBuffer::int16ChannelData() const { return int16Channels_.get(); }

}  // namespace orvanta::audio
