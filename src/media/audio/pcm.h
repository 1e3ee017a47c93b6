// PCM chunks as the phone and the demo tone send them, and their conversion into the format the
// virtual microphone's device wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "media/audio/audio_config.h"
#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_format.h"

namespace orvanta {

namespace PCM {

// The rates and channel counts an announced format may have. Below 1,000 Hz nothing is audio;
// and since converting to the device's rate multiplies a chunk by 48,000 / rate, a tiny rate
// would turn every small chunk into a huge buffer.
inline constexpr double kMinSampleRate = 1'000;
inline constexpr double kMaxSampleRate = 384'000;
inline constexpr int kMaxChannels = 8;

// 32-bit float when the config says float, else 16-bit integer (whatever its bits per channel
// say), at its rate and channel count, interleaved unless it says non-interleaved. Nothing for a
// rate below 1,000 Hz (0 included) or above 384,000 Hz, or for 0 or more than 8 channels.
std::optional<audio::AudioFormat> makeFormat(const AudioConfig& config);

// The whole frames a chunk in the format holds (trailing bytes that make no whole frame do not
// count). A non-interleaved chunk of several channels holds one plane per channel, one after the
// other; anything else is packed.
std::size_t frameCount(std::span<const std::uint8_t> chunk, const audio::AudioFormat& format);

// A buffer holding the chunk's whole frames, or only its first `maxFrames` of them. Nothing when
// that leaves no frame.
std::shared_ptr<audio::PCMBuffer> makeBuffer(
    std::span<const std::uint8_t> chunk, const audio::AudioFormat& format,
    std::size_t maxFrames = std::numeric_limits<std::size_t>::max());

}  // namespace PCM

// Converts buffers from one source format to one target format. The conversion object keeps
// its state from one chunk to the next, so a signal cut into chunks comes out without a seam.
class PCMConverter {
 public:
  PCMConverter() = default;

  // Prepares the pair. Equal formats need no conversion: nothing is converted and the result is
  // false. The same pair as before keeps the conversion object in place. Otherwise a new object
  // is made (the pair may be refused). True when a conversion object is in place.
  bool configure(const audio::AudioFormat& source, const audio::AudioFormat& target);
  bool isReady() const { return converter_ != nullptr; }

  // The buffer in the target format; the buffer itself when there is nothing to convert;
  // nothing when the conversion fails or yields no frame yet.
  std::shared_ptr<audio::PCMBuffer> convert(const std::shared_ptr<audio::PCMBuffer>& buffer);

  const std::optional<audio::AudioFormat>& sourceFormat() const { return sourceFormat_; }
  const std::optional<audio::AudioFormat>& targetFormat() const { return targetFormat_; }
  // The conversion object in place, if any.
  const audio::AudioConverter* converter() const { return converter_.get(); }

 private:
  std::unique_ptr<audio::AudioConverter> converter_;
  std::optional<audio::AudioFormat> sourceFormat_;
  std::optional<audio::AudioFormat> targetFormat_;
};

}  // namespace orvanta
