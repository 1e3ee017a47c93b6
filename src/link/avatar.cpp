/*
 * Gives each avatar option its title key or colour and converts a whole look to and from JSON.
 * Each per-case table lists its cases in declaration order, and in() picks the entry by the case's
 * position. encode writes all eight raw names in field order. decode first checks the text against
 * JsonLimits, parses it without exceptions, and then reads each member with readOption. A missing
 * member falls back to the default look, while a bad one rejects the look. Eye colour is read on
 * its own path through AvatarEyeColor::fromStoredWord, which never fails.
 */
#include "link/avatar.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>

#include "link/json_limits.h"

namespace orvanta {

namespace {

using Json = nlohmann::json;

// A member that is missing or null keeps `fallback`; a member that is a string naming a case
// gives that case; anything else is an error (nothing).
template <typename Option>
std::optional<Option> readOption(const Json& object, const char* key, Option fallback) {
  const auto member = object.find(key);
  // With a null member treated as missing, {"hairStyle":null} gives the fallback `short` rather
  // than an error.
  if (member == object.end() || member->is_null()) return fallback;
  if (!member->is_string()) return std::nullopt;
  // fromRaw returns nothing for an unknown name, such as "curly", and that nothing is what makes
  // decode reject the look.
  return Option::fromRaw(member->get_ref<const std::string&>());
}

}  // namespace

// AvatarHairStyle

std::string_view AvatarHairStyle::titleKey() const {
  // in() statically checks that there is one entry per case, so adding a case without adding a key
  // here fails to compile.
  static constexpr std::array<std::string_view, 3> keys{
      "avatar.style.hair_short", "avatar.style.hair_long", "avatar.style.hair_bun"};
  return in(keys);
}

// AvatarHairColor

Rgb AvatarHairColor::rgb() const {
  // There is one colour per case in declaration order, with each component from 0 to 1.
  static constexpr std::array<Rgb, 6> colors{{{0.13, 0.11, 0.10},
                                              {0.30, 0.20, 0.13},
                                              {0.47, 0.28, 0.15},
                                              {0.78, 0.62, 0.35},
                                              {0.55, 0.25, 0.15},
                                              {0.75, 0.75, 0.78}}};
  return in(colors);
}

// AvatarBrowStyle

std::string_view AvatarBrowStyle::titleKey() const {
  static constexpr std::array<std::string_view, 3> keys{
      "avatar.style.brow_straight", "avatar.style.brow_arc", "avatar.style.brow_thick"};
  return in(keys);
}

// AvatarEyeColor

AvatarEyeColor AvatarEyeColor::fromStoredWord(std::string_view word) {
  // Older looks stored hair-colour words as eye colours. These are mapped first, so "chestnut"
  // becomes darkBrown and "silver" becomes gray.
  if (word == "brown" || word == "chestnut") return darkBrown;
  if (word == "blond") return amber;
  if (word == "auburn") return hazel;
  if (word == "silver") return gray;
  // Names that are already eye cases, such as "darkBrown" or "violet", pass through fromRaw
  // unchanged. Anything else, including "", becomes black.
  return fromRaw(word).value_or(black);
}

Rgb AvatarEyeColor::rgb() const {
  static constexpr std::array<Rgb, 8> colors{{{0.07, 0.07, 0.08},
                                              {0.24, 0.15, 0.09},
                                              {0.45, 0.32, 0.15},
                                              {0.66, 0.48, 0.18},
                                              {0.22, 0.42, 0.28},
                                              {0.19, 0.44, 0.68},
                                              {0.50, 0.55, 0.60},
                                              {0.40, 0.32, 0.55}}};
  return in(colors);
}

// AvatarNoseStyle

std::string_view AvatarNoseStyle::titleKey() const {
  static constexpr std::array<std::string_view, 3> keys{
      "avatar.style.nose_petite", "avatar.style.nose_round", "avatar.style.nose_prominent"};
  return in(keys);
}

// AvatarMouthStyle

std::string_view AvatarMouthStyle::titleKey() const {
  static constexpr std::array<std::string_view, 3> keys{
      "avatar.style.mouth_smile", "avatar.style.mouth_neutral", "avatar.style.mouth_full"};
  return in(keys);
}

// AvatarSkinColor

std::string AvatarSkinColor::titleKey() const { return "avatar.skin." + std::string(rawValue()); }

// There is one skin colour per case in declaration order.
Rgb AvatarSkinColor::rgb() const {
  static constexpr std::array<Rgb, 6> colors{{{0.98, 0.89, 0.83},
                                              {0.95, 0.83, 0.73},
                                              {0.88, 0.72, 0.57},
                                              {0.76, 0.56, 0.41},
                                              {0.57, 0.39, 0.27},
                                              {0.38, 0.25, 0.17}}};
  return in(colors);
}

// AvatarBackgroundColor

Rgb AvatarBackgroundColor::lightColor() const {
  // This holds the top end of each backdrop's gradient, one per case in declaration order.
  // darkColor below pairs with it row by row.
  static constexpr std::array<Rgb, 6> colors{{{0.44, 0.57, 0.80},
                                              {0.55, 0.78, 0.98},
                                              {0.98, 0.62, 0.35},
                                              {0.45, 0.85, 0.67},
                                              {0.64, 0.52, 0.92},
                                              {0.62, 0.66, 0.72}}};
  return in(colors);
}

Rgb AvatarBackgroundColor::darkColor() const {
  static constexpr std::array<Rgb, 6> colors{{{0.13, 0.18, 0.32},
                                              {0.18, 0.42, 0.72},
                                              {0.60, 0.20, 0.22},
                                              {0.10, 0.38, 0.33},
                                              {0.24, 0.15, 0.42},
                                              {0.26, 0.28, 0.32}}};
  return in(colors);
}

// AvatarCustomization

AvatarCustomization AvatarCustomization::defaults(AvatarCharacter character) {
  // `male` breaks out to the shared return below. That return holds the same eight cases as the
  // field initialisers, so defaults(male) equals a default-built AvatarCustomization.
  switch (character) {
    case AvatarCharacter::female:
      return {AvatarHairStyle::long_, AvatarHairColor::chestnut,  AvatarBrowStyle::arc,
              AvatarEyeColor::black,  AvatarNoseStyle::petite,    AvatarMouthStyle::smile,
              AvatarSkinColor::fair,  AvatarBackgroundColor::dusk};
    case AvatarCharacter::male:
      break;
  }
  return {AvatarHairStyle::short_, AvatarHairColor::darkBrown, AvatarBrowStyle::straight,
          AvatarEyeColor::black,   AvatarNoseStyle::round,     AvatarMouthStyle::neutral,
          AvatarSkinColor::fair,   AvatarBackgroundColor::dusk};
}

std::optional<std::string> AvatarCustomization::encode() const {
  // ordered_json keeps keys in insertion order, so the output lists the members in field order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["hairStyle"] = hairStyle.rawValue();
  object["hairColor"] = hairColor.rawValue();
  object["browStyle"] = browStyle.rawValue();
  object["eyeColor"] = eyeColor.rawValue();
  object["noseStyle"] = noseStyle.rawValue();
  object["mouthStyle"] = mouthStyle.rawValue();
  object["skinColor"] = skinColor.rawValue();
  object["backgroundColor"] = backgroundColor.rawValue();
  try {
    // nlohmann's dump throws on invalid UTF-8. Any exception becomes nothing instead of escaping
    // encode.
    return object.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AvatarCustomization> AvatarCustomization::decode(std::string_view json) {
  // The limits are checked before parsing, so an oversized or overly nested text never reaches the
  // DOM parser.
  if (checkJsonLimits(json) != JsonLimitBreach::none) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value. That value is not an object, so
  // the next line rejects it.
  const Json object = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  // This also rejects valid JSON whose top level is an array, a string or a number.
  if (!object.is_object()) return std::nullopt;

  const AvatarCustomization fallback;  // the `male` default look
  const auto hairStyle = readOption(object, "hairStyle", fallback.hairStyle);
  const auto hairColor = readOption(object, "hairColor", fallback.hairColor);
  const auto browStyle = readOption(object, "browStyle", fallback.browStyle);
  const auto noseStyle = readOption(object, "noseStyle", fallback.noseStyle);
  const auto mouthStyle = readOption(object, "mouthStyle", fallback.mouthStyle);
  const auto skinColor = readOption(object, "skinColor", fallback.skinColor);
  const auto backgroundColor = readOption(object, "backgroundColor", fallback.backgroundColor);
  // A single bad member rejects the whole look. Members this code never looks up are ignored.
  if (!hairStyle || !hairColor || !browStyle || !noseStyle || !mouthStyle || !skinColor ||
      !backgroundColor) {
    return std::nullopt;
  }

  // Eye colour is handled outside readOption because a bad value falls back to black instead of
  // failing the look.
  AvatarEyeColor eyeColor = fallback.eyeColor;
  const auto eyeMember = object.find("eyeColor");
  if (eyeMember != object.end() && !eyeMember->is_null()) {
    // A member that is present but not a string, for example 5, is passed as "" and so gives
    // black.
    eyeColor = AvatarEyeColor::fromStoredWord(
        eyeMember->is_string() ? std::string_view(eyeMember->get_ref<const std::string&>())
                               : std::string_view());
  }

  // The values follow the field declaration order of AvatarCustomization, which this aggregate
  // initialisation relies on.
  return AvatarCustomization{*hairStyle, *hairColor,  *browStyle, eyeColor,
                             *noseStyle, *mouthStyle, *skinColor, *backgroundColor};
}

}  // namespace orvanta
