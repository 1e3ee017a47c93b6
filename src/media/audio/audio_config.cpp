/*
 * Decodes the phone's fixed eight-byte audioConfig payload into an AudioConfig by direct byte
 * reads, with no check beyond the length.
 */
#include "media/audio/audio_config.h"

namespace orvanta {

std::optional<AudioConfig> AudioConfig::decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  const std::uint32_t rate = (std::uint32_t(payload[0]) << 24) | (std::uint32_t(payload[1]) << 16) |
                             (std::uint32_t(payload[2]) << 8) | std::uint32_t(payload[3]);
  AudioConfig config;
  config.sampleRate = double(rate);
  config.channels = int(payload[4]);
  config.bitsPerChannel = int(payload[5]);
  // Any value other than 1, 2 included, reads as false.
  config.isFloat = payload[6] == 1;
  config.isNonInterleaved = payload[7] == 1;
  return config;
}

}  // namespace orvanta
