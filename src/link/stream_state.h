// The phone's whole state as it reports it in every streamInfo message, and the cameras it
// lists. Raw values are kept as they arrive, also when they name no known case; the ...Value()
// readers map them onto known cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/options.h"

namespace orvanta {

struct CameraInfo {
  // The phone's identifier of the camera, sent back unchanged to select it.
  std::string id;
  std::string name;
  // "front" or "back".
  std::string position;

  bool operator==(const CameraInfo&) const = default;
};

// An aggregate: `StreamState{}` holds the defaults a decoded record starts from, and the app's
// own records are built with designated initializers, in field order.
struct StreamState {
  std::uint8_t quality = 0;
  std::uint8_t aspect = 0;
  // One number per aspect, in the order of StreamAspect::allCases().
  std::vector<std::uint16_t> aspectCaps;
  std::vector<CameraInfo> devices;
  std::string selectedDeviceID;
  std::string deviceName;
  bool avatarOn = false;
  bool faceBlurOn = false;
  std::string blurStrength = "medium";
  std::string voiceStyle = "off";
  std::string avatarCharacter = "male";
  bool muted = false;
  std::uint8_t audioQuality = 3;
  bool mirrorOn = false;
  // The avatar's look as JSON text; empty when the phone has none.
  std::string avatarCustomization;
  bool videoPaused = false;

  // Decodes one JSON object leniently, member by member: a member that is missing, null, of
  // another type or out of its field's range keeps the field's default. "aspectCaps" and
  // "devices" are read as whole arrays (one bad element empties the array) and each camera
  // needs the three strings "id", "name" and "position". Nothing when the text is not a JSON
  // object, or breaks the limits of JsonLimits (link/json_limits.h).
  static std::optional<StreamState> decode(std::string_view json);
  // The record as one compact JSON object, members in field order.
  std::string encode() const;

  VideoQuality qualityValue() const;             // or s360
  StreamAspect aspectValue() const;              // or r4x3
  AudioQuality audioQualityValue() const;        // or vonr48
  BlurStrength blurStrengthValue() const;        // or medium
  VoiceStyle voiceStyleValue() const;            // or off
  AvatarCharacter avatarCharacterValue() const;  // or male
  // The first camera whose id is selectedDeviceID.
  std::optional<CameraInfo> selectedDevice() const;

  bool operator==(const StreamState&) const = default;
};

}  // namespace orvanta
