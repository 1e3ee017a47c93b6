/*
 * Turns the JSON text of a streamInfo message into a StreamState and back. decode checks the text
 * against JsonLimits before parsing, then fills a default record member by member through small
 * read helpers. Each helper leaves its field untouched unless the member has the right type and
 * range. encode writes every field back in declaration order, and the ...Value readers map raw
 * fields onto known cases with fixed fallbacks.
 */
#include "link/stream_state.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "link/json_limits.h"

namespace orvanta {

namespace {

using Json = nlohmann::json;

// A JSON number that is a whole number from 0 to `max`; 2.0 counts, 2.5 does not.
std::optional<std::uint64_t> wholeNumber(const Json& value, std::uint64_t max) {
  // Unsigned is tested first because the library also reports unsigned numbers as integers; the
  // integer branch thus only sees values stored as signed, where negatives are refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) {
      return static_cast<std::uint64_t>(number);
    }
  } else if (value.is_number_float()) {
    // A float counts only when finite, in range and without a fraction: with max 255, 255.0 gives
    // 255, while 255.5, -1.0 and NaN give nothing.
    const auto number = value.get<double>();
    if (std::isfinite(number) && number >= 0 && number <= static_cast<double>(max) &&
        std::floor(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// Overwrites the field only with a whole number within Integer's range: for the uint8_t quality
// field, 300 or "3" leaves the previous value.
template <typename Integer>
void readInteger(const Json& object, const char* key, Integer& field) {
  const auto member = object.find(key);
  if (member == object.end()) return;
  if (auto number = wholeNumber(*member, std::numeric_limits<Integer>::max())) {
    field = static_cast<Integer>(*number);
  }
}

void readBool(const Json& object, const char* key, bool& field) {
  const auto member = object.find(key);
  if (member != object.end() && member->is_boolean()) field = member->get<bool>();
}

void readString(const Json& object, const char* key, std::string& field) {
  const auto member = object.find(key);
  if (member != object.end() && member->is_string()) {
    field = member->get_ref<const std::string&>();
  }
}

void readAspectCaps(const Json& object, std::vector<std::uint16_t>& field) {
  const auto member = object.find("aspectCaps");
  if (member == object.end() || !member->is_array()) return;
  // Gathered locally so the field is assigned only when every element is a whole number up to
  // 65535; [4, 3, 70000] leaves the field as it was.
  std::vector<std::uint16_t> caps;
  caps.reserve(member->size());
  for (const Json& element : *member) {
    const auto number = wholeNumber(element, std::numeric_limits<std::uint16_t>::max());
    if (!number) return;
    caps.push_back(static_cast<std::uint16_t>(*number));
  }
  field = std::move(caps);
}

std::optional<CameraInfo> readCamera(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  CameraInfo camera;
  // Each of the three members must exist and be a string, or the whole camera is refused; other
  // members are ignored.
  for (auto [key, field] : {std::pair{"id", &camera.id}, std::pair{"name", &camera.name},
                            std::pair{"position", &camera.position}}) {
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return std::nullopt;
    *field = member->get_ref<const std::string&>();
  }
  return camera;
}

void readDevices(const Json& object, std::vector<CameraInfo>& field) {
  const auto member = object.find("devices");
  if (member == object.end() || !member->is_array()) return;
  // As with aspectCaps, one camera that readCamera refuses leaves the whole list unchanged, so the
  // record never holds part of the array.
  std::vector<CameraInfo> devices;
  devices.reserve(member->size());
  for (const Json& element : *member) {
    auto camera = readCamera(element);
    if (!camera) return;
    devices.push_back(std::move(*camera));
  }
  field = std::move(devices);
}

}  // namespace

std::optional<StreamState> StreamState::decode(std::string_view json) {
  // The limits are checked on the raw text, so text that breaks them never reaches the parser.
  if (checkJsonLimits(json) != JsonLimitBreach::none) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // returns nothing below; a valid array or number is refused the same way.
  const Json object = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;

  // The readers only overwrite, so a member absent from the text keeps its default: audioQuality
  // stays 3.
  StreamState state;
  readInteger(object, "quality", state.quality);
  readInteger(object, "aspect", state.aspect);
  readAspectCaps(object, state.aspectCaps);
  readDevices(object, state.devices);
  readString(object, "selectedDeviceID", state.selectedDeviceID);
  readString(object, "deviceName", state.deviceName);
  readBool(object, "avatarOn", state.avatarOn);
  readBool(object, "faceBlurOn", state.faceBlurOn);
  readString(object, "blurStrength", state.blurStrength);
  readString(object, "voiceStyle", state.voiceStyle);
  readString(object, "avatarCharacter", state.avatarCharacter);
  readBool(object, "muted", state.muted);
  readInteger(object, "audioQuality", state.audioQuality);
  readBool(object, "mirrorOn", state.mirrorOn);
  readString(object, "avatarCustomization", state.avatarCustomization);
  readBool(object, "videoPaused", state.videoPaused);
  return state;
}

std::string StreamState::encode() const {
  using OrderedJson = nlohmann::ordered_json;
  // ordered_json keeps insertion order, which is what puts the members in field order in the
  // output.
  OrderedJson devicesJson = OrderedJson::array();
  for (const CameraInfo& camera : devices) {
    OrderedJson cameraJson = OrderedJson::object();
    cameraJson["id"] = camera.id;
    cameraJson["name"] = camera.name;
    cameraJson["position"] = camera.position;
    devicesJson.push_back(std::move(cameraJson));
  }
  OrderedJson object = OrderedJson::object();
  object["quality"] = quality;
  object["aspect"] = aspect;
  object["aspectCaps"] = aspectCaps;
  object["devices"] = std::move(devicesJson);
  object["selectedDeviceID"] = selectedDeviceID;
  object["deviceName"] = deviceName;
  object["avatarOn"] = avatarOn;
  object["faceBlurOn"] = faceBlurOn;
  object["blurStrength"] = blurStrength;
  object["voiceStyle"] = voiceStyle;
  object["avatarCharacter"] = avatarCharacter;
  object["muted"] = muted;
  object["audioQuality"] = audioQuality;
  object["mirrorOn"] = mirrorOn;
  object["avatarCustomization"] = avatarCustomization;
  object["videoPaused"] = videoPaused;
  // Text that is not valid UTF-8 is written with replacement characters instead of failing.
  return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// When fromRaw gives nothing for a raw value, value_or supplies the fallback named in the header;
// the readers below work the same way.
VideoQuality StreamState::qualityValue() const {
  return VideoQuality::fromRaw(quality).value_or(VideoQuality::s360);
}

StreamAspect StreamState::aspectValue() const {
  return StreamAspect::fromRaw(aspect).value_or(StreamAspect::r4x3);
}

AudioQuality StreamState::audioQualityValue() const {
  return AudioQuality::fromRaw(audioQuality).value_or(AudioQuality::vonr48);
}

BlurStrength StreamState::blurStrengthValue() const {
  return BlurStrength::fromRaw(blurStrength).value_or(BlurStrength::medium);
}

VoiceStyle StreamState::voiceStyleValue() const {
  return VoiceStyle::fromRaw(voiceStyle).value_or(VoiceStyle::off);
}

AvatarCharacter StreamState::avatarCharacterValue() const {
  return AvatarCharacter::fromRaw(avatarCharacter).value_or(AvatarCharacter::male);
}

std::optional<CameraInfo> StreamState::selectedDevice() const {
  // Scans in list order, so with duplicate ids the first match wins.
  for (const CameraInfo& camera : devices) {
    if (camera.id == selectedDeviceID) return camera;
  }
  return std::nullopt;
}

}  // namespace orvanta
