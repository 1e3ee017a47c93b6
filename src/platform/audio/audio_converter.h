// Converts PCM from one format to another: sample type, interleaving, channel count and rate.
//
// Channels map one to one (output channel i is input channel i); a mono input goes to every
// output channel at full level; output channels beyond a multi-channel input are silent. The
// converter is a continuous stream: the samples its resampler holds back, and output that did not
// fit, come out with the next call, so a signal cut into chunks converts without a seam.
#pragma once

#include <memory>

#include "platform/audio/audio_format.h"

namespace orvanta::audio {

class AudioConverter {
 public:
  enum class OutputStatus {
    haveData,     // the output buffer was filled to its capacity
    inputRanDry,  // all input was consumed and the output holds everything available
    error,        // the conversion failed
  };

  // Nothing when the pair cannot be converted.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& source, const AudioFormat& target);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& sourceFormat() const { return source_; }
  const AudioFormat& targetFormat() const { return target_; }

  // Converts the input (in the source format; null for no new input) into the output (in the
  // target format), which is filled from frame 0 and gets the produced frame count as its length.
  OutputStatus convert(const PCMBuffer* input, PCMBuffer& output);

 private:
  struct Impl;
  AudioConverter(const AudioFormat& source, const AudioFormat& target, std::unique_ptr<Impl> impl);

  AudioFormat source_;
  AudioFormat target_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::audio
