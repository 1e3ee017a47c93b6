// The phone's announcement of its microphone format (an audioConfig payload).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orvanta {

struct AudioConfig {
  double sampleRate = 0;   // samples per second
  int channels = 0;        // as sent, 0 to 255
  int bitsPerChannel = 0;  // as sent, 0 to 255; for the log only (no format decision reads it)
  bool isFloat = false;    // 32-bit float samples; otherwise signed 16-bit integers
  bool isNonInterleaved = false;  // one plane per channel; otherwise frame by frame

  // Bytes 0-3: the rate (unsigned, big-endian); byte 4: channels; byte 5: bits per channel;
  // byte 6 == 1: float; byte 7 == 1: non-interleaved. Nothing for fewer than 8 bytes; bytes
  // beyond the eighth are ignored.
  static std::optional<AudioConfig> decode(std::span<const std::uint8_t> payload);

  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

}  // namespace orvanta
