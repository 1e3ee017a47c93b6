/*
 * Derives the picture size and audio rate from the small wire codes PhoneState keeps, serializes
 * the state as the streamInfo JSON, and applies decoded commands to it. applyCommand checks each
 * payload against the same tables and changes the state only when the payload is valid. Through
 * CommandEffect it reports whether the command was known and accepted, and whether the picture
 * size or audio rate changed, so the caller knows to reopen the encoder or send a new audio
 * configuration.
 */
#include "phone/phone_state.h"

#include <array>
#include <nlohmann/json.hpp>

#include "phone/phone_wire.h"

namespace orvanta::phone {

// Quality codes 0 to 6 map to a short edge, e.g. 3 gives 1080; 7 or more gives nothing, which
// applyCommand uses to reject the code.
std::optional<int> qualityHeight(std::uint8_t quality) {
  static constexpr std::array<int, 7> heights{360, 540, 810, 1080, 1620, 2160, 3240};
  if (quality >= heights.size()) return std::nullopt;
  return heights[quality];
}

// Worked example, aspect 2 with short edge 1080: (2*1080*16 + 9) / 18 = 34569 / 18 = 1920, giving
// a landscape 1920x1080. Aspect 4 keeps the 1:1 ratio.
std::optional<PictureSize> pictureSize(std::uint8_t aspect, int shortEdge) {
  if (aspect > 4 || shortEdge <= 0) return std::nullopt;
  // Long edge = short edge x num / den, to the nearest integer with halves rounded up.
  long num = 1;
  long den = 1;
  if (aspect == 2 || aspect == 3) {
    num = 16;
    den = 9;
  } else if (aspect == 0 || aspect == 1) {
    num = 4;
    den = 3;
  }
  long longEdge = (2L * shortEdge * num + den) / (2L * den);
  // The long edge is kept even and at least 2; an odd result is raised by one.
  if (longEdge < 2) {
    longEdge = 2;
  } else if (longEdge % 2 != 0) {
    longEdge += 1;
  }
  // Aspects 1 and 3 are portrait, so the short edge becomes the width.
  bool portrait = aspect == 1 || aspect == 3;
  int l = static_cast<int>(longEdge);
  return portrait ? PictureSize{shortEdge, l} : PictureSize{l, shortEdge};
}

// Codes 0 to 3 map to 8, 16, 32 and 48 kHz; anything higher is rejected.
std::optional<int> audioRate(std::uint8_t audioQuality) {
  static constexpr std::array<int, 4> rates{8000, 16000, 32000, 48000};
  if (audioQuality >= rates.size()) return std::nullopt;
  return rates[audioQuality];
}

// Code 3 has no name, so it and every code above 4 are rejected by cmdSetVoiceStyle.
std::optional<std::string> voiceStyleName(std::uint8_t wireCode) {
  switch (wireCode) {
    case 0:
      return "off";
    case 1:
      return "chipmunk";
    case 2:
      return "deep";
    case 4:
      return "alien";
    default:
      return std::nullopt;
  }
}

// Keys appear in insertion order; the replace handler substitutes invalid UTF-8, for instance in a
// device name, instead of throwing.
std::string PhoneState::toJson() const {
  nlohmann::ordered_json j;
  j["quality"] = quality;
  j["aspect"] = aspect;
  j["aspectCaps"] = aspectCaps;
  auto cameras = nlohmann::ordered_json::array();
  for (const auto& c : devices) {
    cameras.push_back({{"id", c.id}, {"name", c.name}, {"position", c.position}});
  }
  j["devices"] = cameras;
  j["selectedDeviceID"] = selectedDeviceID;
  j["deviceName"] = deviceName;
  j["avatarOn"] = avatarOn;
  j["faceBlurOn"] = faceBlurOn;
  j["blurStrength"] = blurStrength;
  j["voiceStyle"] = voiceStyle;
  j["avatarCharacter"] = avatarCharacter;
  j["muted"] = muted;
  j["audioQuality"] = audioQuality;
  j["mirrorOn"] = mirrorOn;
  j["avatarCustomization"] = avatarCustomization;
  j["videoPaused"] = videoPaused;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Out-of-range codes fall back to a 360 short edge, and to 640x360 if the aspect is bad too.
PictureSize PhoneState::pictureSize() const {
  int shortEdge = qualityHeight(quality).value_or(360);
  return phone::pictureSize(aspect, shortEdge).value_or(PictureSize{640, 360});
}

int PhoneState::audioRate() const { return phone::audioRate(audioQuality).value_or(48000); }

// Returns null when no camera has the selected id, e.g. with an empty device list.
const Camera* PhoneState::selectedCamera() const {
  for (const auto& c : devices) {
    if (c.id == selectedDeviceID) return &c;
  }
  return nullptr;
}

namespace {

// Strict boolean: only a byte of 0 or 1 counts, so 2 or a missing byte rejects the command instead
// of reading as true.
std::optional<bool> flag(std::span<const std::uint8_t> payload, std::size_t index) {
  if (payload.size() <= index || payload[index] > 1) return std::nullopt;
  return payload[index] == 1;
}

}  // namespace

// known starts true and only the default case clears it; accepted stays false unless the payload
// passed its checks, leaving the state untouched.
CommandEffect applyCommand(PhoneState& state, std::uint8_t c,
                           std::span<const std::uint8_t> payload) {
  CommandEffect effect;
  effect.known = true;
  switch (c) {
    case code::cmdSwitchCamera: {
      // To the first camera on the other side.
      const Camera* current = state.selectedCamera();
      // With no camera selected, it switches to the first front camera.
      std::string other = current != nullptr && current->position == "front" ? "back" : "front";
      for (const auto& camera : state.devices) {
        if (camera.position == other) {
          state.selectedDeviceID = camera.id;
          effect.accepted = true;
          break;
        }
      }
      break;
    }
    case code::cmdSelectDevice: {
      std::string id(payload.begin(), payload.end());
      for (const auto& camera : state.devices) {
        if (camera.id == id) {
          state.selectedDeviceID = id;
          effect.accepted = true;
          break;
        }
      }
      break;
    }
    case code::cmdSetQuality:
      if (!payload.empty() && qualityHeight(payload[0])) {
        // videoResized only when the value really changes, so resending the current quality does
        // not reopen the encoder.
        effect.videoResized = state.quality != payload[0];
        state.quality = payload[0];
        effect.accepted = true;
      }
      break;
    case code::cmdSetAspect:
      if (!payload.empty() && payload[0] <= 4) {
        effect.videoResized = state.aspect != payload[0];
        state.aspect = payload[0];
        effect.accepted = true;
      }
      break;
    case code::cmdSetFaceBlur: {
      static constexpr std::array<const char*, 3> strengths{"light", "medium", "strong"};
      auto on = flag(payload, 0);
      // Two bytes: the on flag and a strength index, e.g. {1, 2} turns blur on at strong.
      if (on && payload.size() >= 2 && payload[1] < strengths.size()) {
        state.faceBlurOn = *on;
        state.blurStrength = strengths[payload[1]];
        effect.accepted = true;
      }
      break;
    }
    case code::cmdSetVoiceStyle:
      if (!payload.empty()) {
        if (auto name = voiceStyleName(payload[0])) {
          state.voiceStyle = *name;
          effect.accepted = true;
        }
      }
      break;
    case code::cmdSetAvatar: {
      static constexpr std::array<const char*, 2> characters{"male", "female"};
      auto on = flag(payload, 0);
      if (on && payload.size() >= 2 && payload[1] < characters.size()) {
        state.avatarOn = *on;
        state.avatarCharacter = characters[payload[1]];
        effect.accepted = true;
      }
      break;
    }
    case code::cmdSetAvatarCustomization: {
      std::string text(payload.begin(), payload.end());
      // Only text that parses as a JSON object is accepted, and it is stored verbatim.
      auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        state.avatarCustomization = text;
        effect.accepted = true;
      }
      break;
    }
    case code::cmdSetMuted:
      if (auto on = flag(payload, 0)) {
        state.muted = *on;
        effect.accepted = true;
      }
      break;
    case code::cmdSetMirror:
      if (auto on = flag(payload, 0)) {
        state.mirrorOn = *on;
        effect.accepted = true;
      }
      break;
    case code::cmdSetAudioQuality:
      if (!payload.empty() && audioRate(payload[0])) {
        effect.audioChanged = state.audioQuality != payload[0];
        state.audioQuality = payload[0];
        effect.accepted = true;
      }
      break;
    default:
      effect.known = false;
      break;
  }
  return effect;
}

}  // namespace orvanta::phone
