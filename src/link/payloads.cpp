/*
 * Turns phone payloads into values and app settings into command payloads. AudioLevels::decode
 * scales each byte to the range 0 to 1, and splitVideoData and authAccepted read a leading flag
 * byte. Each payload::cmd function packs its arguments into a small byte vector, which the stream
 * client wraps in a frame. Nothing here keeps state.
 */
#include "link/payloads.h"

#include <cstddef>

namespace orvanta {

namespace {

// Copies the text's bytes unchanged, with no terminator added; an empty view gives an empty
// vector.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::uint8_t flag(bool value) { return value ? 1 : 0; }

}  // namespace

AudioLevels AudioLevels::decode(std::span<const std::uint8_t> payload) {
  AudioLevels levels;
  if (payload.empty()) return levels;
  // Example: a byte 0 of 128 gives a level of 128 / 255, about 0.502.
  levels.level = static_cast<float>(payload[0]) / 255.0f;
  if (payload.size() < 3) return levels;
  const std::size_t count = payload[1];
  // count comes from one byte, so count + 2 cannot overflow. Example: the payload {200, 3, a, b}
  // has 4 bytes but needs 3 + 2 = 5, so the level is kept and the bands stay empty.
  if (count == 0 || payload.size() < count + 2) return levels;
  levels.bands.reserve(count);
  for (std::uint8_t band : payload.subspan(2, count)) {
    levels.bands.push_back(static_cast<float>(band) / 255.0f);
  }
  return levels;
}

std::optional<VideoDataPayload> splitVideoData(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  // Only a first byte of exactly 1 marks a key frame. The 2-byte minimum leaves the access unit at
  // least one byte long. That unit is a view into the caller's buffer, so it is valid only while
  // that buffer lives.
  return VideoDataPayload{payload[0] == 1, payload.subspan(1)};
}

bool authAccepted(std::span<const std::uint8_t> payload) {
  // An empty payload counts as a refusal.
  return !payload.empty() && payload[0] == 1;
}

namespace payload {

std::vector<std::uint8_t> cmdSetQuality(VideoQuality quality) { return {quality.rawValue()}; }

std::vector<std::uint8_t> cmdSetAspect(StreamAspect aspect) { return {aspect.rawValue()}; }

std::vector<std::uint8_t> cmdSetAudioQuality(AudioQuality quality) { return {quality.rawValue()}; }

std::vector<std::uint8_t> cmdSetFaceBlur(bool on, BlurStrength strength) {
  return {flag(on), strength.wireValue()};
}

std::vector<std::uint8_t> cmdSetVoiceStyle(VoiceStyle style) { return {style.wireCode()}; }

std::vector<std::uint8_t> cmdSetAvatar(bool on, AvatarCharacter character) {
  return {flag(on), character.wireValue()};
}

std::vector<std::uint8_t> cmdSetMuted(bool muted) { return {flag(muted)}; }

std::vector<std::uint8_t> cmdSetMirror(bool mirrored) { return {flag(mirrored)}; }

std::vector<std::uint8_t> cmdSelectDevice(std::string_view deviceID) { return bytesOf(deviceID); }

std::vector<std::uint8_t> cmdAuthResponse(std::string_view password) { return bytesOf(password); }

std::optional<std::vector<std::uint8_t>> cmdSetAvatarCustomization(
    const AvatarCustomization& look) {
  std::optional<std::string> json = look.encode();
  // If encoding fails, the caller gets nothing rather than an empty payload.
  if (!json) return std::nullopt;
  return bytesOf(*json);
}

}  // namespace payload

}  // namespace orvanta
