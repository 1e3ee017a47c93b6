// What the phone peer is doing: its cameras, picture and audio choices and effects, as it
// reports them in streamInfo, and how each command of the Mac changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::phone {

struct Camera {
  std::string id;
  std::string name;
  std::string position;  // "front" or "back"
};

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The picture's short edge for a video quality byte (360, 540, 810, 1080, 1620, 2160, 3240).
std::optional<int> qualityHeight(std::uint8_t quality);
// The picture size for an aspect byte (0 4:3, 1 3:4, 2 16:9, 3 9:16, 4 1:1) and a short edge:
// the long edge rounded to nearest (halves up), at least 2, made even.
std::optional<PictureSize> pictureSize(std::uint8_t aspect, int shortEdge);
// Sample rate for an audio quality byte (8000, 16000, 32000, 48000).
std::optional<int> audioRate(std::uint8_t audioQuality);
// The voice style name for its code (0 off, 1 chipmunk, 2 deep, 4 alien).
std::optional<std::string> voiceStyleName(std::uint8_t wireCode);

struct PhoneState {
  std::uint8_t quality = 0;
  std::uint8_t aspect = 2;
  std::vector<std::uint16_t> aspectCaps = {1080, 1080, 1080, 1080, 1080};
  std::vector<Camera> devices = {
      {"back.wide", "Back Camera", "back"},
      {"front", "Front Camera", "front"},
      {"back.ultrawide", "Back Ultra Wide Camera", "back"},
  };
  std::string selectedDeviceID = "back.wide";
  std::string deviceName = "Orvanta Phone";
  bool avatarOn = false;
  bool faceBlurOn = false;
  std::string blurStrength = "medium";
  std::string voiceStyle = "off";
  std::string avatarCharacter = "male";
  bool muted = false;
  std::uint8_t audioQuality = 3;
  bool mirrorOn = false;
  std::string avatarCustomization;
  bool videoPaused = false;

  // The streamInfo payload: one JSON object with every member.
  std::string toJson() const;

  PictureSize pictureSize() const;
  int audioRate() const;
  const Camera* selectedCamera() const;
};

// What a command changed.
struct CommandEffect {
  bool known = false;     // a command the phone carries out
  bool accepted = false;  // its payload was valid and applied
  bool videoResized = false;
  bool audioChanged = false;
};

// Applies one command of the Mac (not cmdAuthResponse) to the state.
CommandEffect applyCommand(PhoneState& state, std::uint8_t code,
                           std::span<const std::uint8_t> payload);

}  // namespace orvanta::phone
