// The payloads of the link's messages: the one phone payload the link decodes itself (the audio
// level), small readers for the key-frame flag and the password verdict, and the payload of each
// command the app sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "link/avatar.h"
#include "link/options.h"

namespace orvanta {

// The phone's input level and spectrum bands, each from 0 to 1.
struct AudioLevels {
  float level = 0;
  std::vector<float> bands;

  // Byte 0 is the level, byte 1 the band count, then the bands; every byte is divided by 255.
  // A short payload still gives its level; a cut-off band list gives no bands at all.
  static AudioLevels decode(std::span<const std::uint8_t> payload);

  bool operator==(const AudioLevels&) const = default;
};

// A videoData payload taken apart: the key-frame flag and the H.264 access unit after it.
struct VideoDataPayload {
  bool keyFrame = false;
  std::span<const std::uint8_t> accessUnit;
};

// Nothing for a payload of fewer than 2 bytes (it is ignored).
std::optional<VideoDataPayload> splitVideoData(std::span<const std::uint8_t> payload);

// Whether an authResult payload accepts the password: its first byte is 1.
bool authAccepted(std::span<const std::uint8_t> payload);

// Command payloads, one per command the app sends.
namespace payload {

std::vector<std::uint8_t> cmdSetQuality(VideoQuality quality);
std::vector<std::uint8_t> cmdSetAspect(StreamAspect aspect);
std::vector<std::uint8_t> cmdSetAudioQuality(AudioQuality quality);
// On flag, then the strength's position.
std::vector<std::uint8_t> cmdSetFaceBlur(bool on, BlurStrength strength);
// The style's wire code.
std::vector<std::uint8_t> cmdSetVoiceStyle(VoiceStyle style);
// On flag, then the character's position.
std::vector<std::uint8_t> cmdSetAvatar(bool on, AvatarCharacter character);
std::vector<std::uint8_t> cmdSetMuted(bool muted);
std::vector<std::uint8_t> cmdSetMirror(bool mirrored);
// The camera's identifier as UTF-8.
std::vector<std::uint8_t> cmdSelectDevice(std::string_view deviceID);
// The password as UTF-8.
std::vector<std::uint8_t> cmdAuthResponse(std::string_view password);
// The look as JSON; nothing when it cannot be encoded (then nothing is sent).
std::optional<std::vector<std::uint8_t>> cmdSetAvatarCustomization(const AvatarCustomization& look);

}  // namespace payload

}  // namespace orvanta
