// Writing samples into a chunk of audio as a phone sends it: 32-bit float or 16-bit integer,
// interleaved or (with more than one channel) one plane per channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio/audio_format.h"

namespace orvanta::test {

// Sets every channel of frame `frame` of `chunk`, `frames` frames long in format `f`, to `value`
// (full scale 1.0; as 16-bit integers rounded to value * 32767).
inline void setFrame(std::vector<std::uint8_t>& chunk, const audio::AudioFormat& f,
                     std::size_t frames, std::size_t frame, double value) {
  const std::size_t channels = f.channelCount();
  const bool planar = !f.isInterleaved() && channels > 1;
  for (std::size_t c = 0; c < channels; ++c) {
    const std::size_t at = planar ? c * frames + frame : frame * channels + c;
    if (f.isFloat()) {
      const float s = float(value);
      std::memcpy(chunk.data() + at * 4, &s, 4);
    } else {
      const auto s = std::int16_t(std::lround(value * 32767));
      std::memcpy(chunk.data() + at * 2, &s, 2);
    }
  }
}

}  // namespace orvanta::test
