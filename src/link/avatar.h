// The avatar's look as the user composes it and the phone draws it: eight options (hair style
// and colour, eyebrows, eye colour, nose, mouth, skin and backdrop), their titles and colours,
// the default look of each character, and the JSON form the look travels in.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/option_cases.h"
#include "link/options.h"

namespace orvanta {

// A colour as red, green and blue from 0 to 1 (always opaque).
struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct AvatarHairStyleCases {
  // `short_` and `long_` are the cases "short" and "long" (both are keywords).
  enum Value : std::uint8_t { short_, long_, bun };
  static constexpr std::array<std::string_view, 3> rawNames{"short", "long", "bun"};
};

class AvatarHairStyle : public OptionCases<AvatarHairStyle, AvatarHairStyleCases> {
 public:
  using OptionCases::OptionCases;
  std::string_view titleKey() const;
};

struct AvatarHairColorCases {
  enum Value : std::uint8_t { black, darkBrown, chestnut, blond, auburn, silver };
  static constexpr std::array<std::string_view, 6> rawNames{"black", "darkBrown", "chestnut",
                                                            "blond", "auburn",    "silver"};
};

class AvatarHairColor : public OptionCases<AvatarHairColor, AvatarHairColorCases> {
 public:
  using OptionCases::OptionCases;
  Rgb rgb() const;
};

struct AvatarBrowStyleCases {
  enum Value : std::uint8_t { straight, arc, thick };
  static constexpr std::array<std::string_view, 3> rawNames{"straight", "arc", "thick"};
};

class AvatarBrowStyle : public OptionCases<AvatarBrowStyle, AvatarBrowStyleCases> {
 public:
  using OptionCases::OptionCases;
  std::string_view titleKey() const;
};

struct AvatarEyeColorCases {
  enum Value : std::uint8_t { black, darkBrown, hazel, amber, green, blue, gray, violet };
  static constexpr std::array<std::string_view, 8> rawNames{
      "black", "darkBrown", "hazel", "amber", "green", "blue", "gray", "violet"};
};

class AvatarEyeColor : public OptionCases<AvatarEyeColor, AvatarEyeColorCases> {
 public:
  using OptionCases::OptionCases;
  // The eye colour of a stored look, which may still use the words of older looks (hair-colour
  // words such as "chestnut"): never fails, anything unknown is `black`.
  static AvatarEyeColor fromStoredWord(std::string_view word);
  Rgb rgb() const;
};

struct AvatarNoseStyleCases {
  enum Value : std::uint8_t { petite, round, prominent };
  static constexpr std::array<std::string_view, 3> rawNames{"petite", "round", "prominent"};
};

class AvatarNoseStyle : public OptionCases<AvatarNoseStyle, AvatarNoseStyleCases> {
 public:
  using OptionCases::OptionCases;
  std::string_view titleKey() const;
};

struct AvatarMouthStyleCases {
  enum Value : std::uint8_t { smile, neutral, full };
  static constexpr std::array<std::string_view, 3> rawNames{"smile", "neutral", "full"};
};

class AvatarMouthStyle : public OptionCases<AvatarMouthStyle, AvatarMouthStyleCases> {
 public:
  using OptionCases::OptionCases;
  std::string_view titleKey() const;
};

struct AvatarSkinColorCases {
  enum Value : std::uint8_t { porcelain, fair, light, medium, brown, deep };
  static constexpr std::array<std::string_view, 6> rawNames{"porcelain", "fair",  "light",
                                                            "medium",    "brown", "deep"};
};

class AvatarSkinColor : public OptionCases<AvatarSkinColor, AvatarSkinColorCases> {
 public:
  using OptionCases::OptionCases;
  // "avatar.skin." followed by the case name.
  std::string titleKey() const;
  Rgb rgb() const;
};

struct AvatarBackgroundColorCases {
  enum Value : std::uint8_t { dusk, sky, sunset, mint, lavender, slate };
  static constexpr std::array<std::string_view, 6> rawNames{"dusk", "sky",      "sunset",
                                                            "mint", "lavender", "slate"};
};

class AvatarBackgroundColor
    : public OptionCases<AvatarBackgroundColor, AvatarBackgroundColorCases> {
 public:
  using OptionCases::OptionCases;
  // The swatch colour: the light colour.
  Rgb rgb() const { return lightColor(); }
  // The two ends of the backdrop's vertical gradient.
  Rgb lightColor() const;
  Rgb darkColor() const;
};

// The four style options (hair, brows, nose, mouth), which the effect sheet shows alike.
template <typename T>
concept AvatarStyleOption = requires(T option) {
  {T::allCases()};
  { option.rawValue() } -> std::convertible_to<std::string_view>;
  { option.titleKey() } -> std::convertible_to<std::string_view>;
};

struct AvatarCustomization {
  // Every field starts at the `male` default look.
  AvatarHairStyle hairStyle = AvatarHairStyle::short_;
  AvatarHairColor hairColor = AvatarHairColor::darkBrown;
  AvatarBrowStyle browStyle = AvatarBrowStyle::straight;
  AvatarEyeColor eyeColor = AvatarEyeColor::black;
  AvatarNoseStyle noseStyle = AvatarNoseStyle::round;
  AvatarMouthStyle mouthStyle = AvatarMouthStyle::neutral;
  AvatarSkinColor skinColor = AvatarSkinColor::fair;
  AvatarBackgroundColor backgroundColor = AvatarBackgroundColor::dusk;

  // The default look of a character.
  static AvatarCustomization defaults(AvatarCharacter character);

  // One compact JSON object with the eight raw strings in field order, for example
  // {"hairStyle":"short","hairColor":"darkBrown",...}; nothing if it cannot be encoded.
  std::optional<std::string> encode() const;
  // Reads a look from JSON. A missing or null member takes the `male` default; a member that is
  // present but names no case fails the whole look, except the eye colour, which never fails
  // (see AvatarEyeColor::fromStoredWord; a member that is not a string counts as ""). A text
  // that breaks the limits of JsonLimits (link/json_limits.h) is no look.
  static std::optional<AvatarCustomization> decode(std::string_view json);

  bool operator==(const AvatarCustomization&) const = default;
};

}  // namespace orvanta
