// Formats of linear PCM and buffers of samples in such a format.
//
// A format is 32-bit float or signed 16-bit integer samples at a sample rate, with a channel
// count, interleaved (frame by frame) or non-interleaved (one plane per channel). A buffer holds
// up to its capacity of frames, of which the first frameLength are valid; its buffer list has one
// buffer for an interleaved format and one per channel otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_system.h"

namespace orvanta::audio {

enum class CommonFormat { float32, int16 };

class AudioFormat {
 public:
  // Most channels a format may have.
  static constexpr std::uint32_t kMaxChannels = 256;

  // Nothing unless the rate is a positive finite number and 1 <= channels <= kMaxChannels.
  static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channels, bool interleaved);

  CommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  bool isInterleaved() const { return interleaved_; }
  bool isFloat() const { return commonFormat_ == CommonFormat::float32; }

  // Bytes of one sample of one channel.
  std::uint32_t bytesPerSample() const { return isFloat() ? 4 : 2; }
  // The stream description; its bytesPerFrame is one sample for a non-interleaved format.
  StreamDescription streamDescription() const;
  // Text for logs, e.g. "2 ch, 48000 Hz, Float32, non-inter".
  std::string description() const;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

 private:
  AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channels,
              bool interleaved)
      : commonFormat_(commonFormat),
        sampleRate_(sampleRate),
        channels_(channels),
        interleaved_(interleaved) {}

  CommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channels_;
  bool interleaved_;
};

class PCMBuffer {
 public:
  // A zeroed buffer for frameCapacity frames; nothing for a capacity of 0 or when the memory
  // cannot be had.
  static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
  ~PCMBuffer();
  PCMBuffer(const PCMBuffer&) = delete;
  PCMBuffer& operator=(const PCMBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Sets the number of valid frames (and the byte sizes of the buffer list); false above the
  // capacity.
  bool setFrameLength(std::uint32_t frames);

  const AudioBufferList* audioBufferList() const { return &list_; }
  AudioBufferList* mutableAudioBufferList() { return &list_; }

  // For float formats, one pointer per channel (an interleaved buffer has one, to channel 0 of
  // frame 0); null for integer formats. Successive frames of a channel are stride() apart.
  float* const* floatChannelData() const;
  // The same for 16-bit integer formats; null for float formats.
  std::int16_t* const* int16ChannelData() const;
  std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

 private:
  PCMBuffer(const AudioFormat& format, std::uint32_t capacity);

  AudioFormat format_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::unique_ptr<AudioBuffer[]> buffers_;
  std::unique_ptr<float*[]> floatChannels_;
  std::unique_ptr<std::int16_t*[]> int16Channels_;
  AudioBufferList list_;
};

}  // namespace orvanta::audio
