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

class AvatarHairStyle {
 public:
  // `short_` and `long_` are the cases "short" and "long" (both are keywords).
  enum Value : std::uint8_t { short_, long_, bun };

  constexpr AvatarHairStyle(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarHairStyle, 3> allCases();
  static std::optional<AvatarHairStyle> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  std::string_view titleKey() const;
  std::string title() const;

 private:
  Value value_;
};

constexpr std::array<AvatarHairStyle, 3> AvatarHairStyle::allCases() {
  return {short_, long_, bun};
}

class AvatarHairColor {
 public:
  enum Value : std::uint8_t { black, darkBrown, chestnut, blond, auburn, silver };

  constexpr AvatarHairColor(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarHairColor, 6> allCases();
  static std::optional<AvatarHairColor> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  Rgb rgb() const;

 private:
  Value value_;
};

constexpr std::array<AvatarHairColor, 6> AvatarHairColor::allCases() {
  return {black, darkBrown, chestnut, blond, auburn, silver};
}

class AvatarBrowStyle {
 public:
  enum Value : std::uint8_t { straight, arc, thick };

  constexpr AvatarBrowStyle(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarBrowStyle, 3> allCases();
  static std::optional<AvatarBrowStyle> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  std::string_view titleKey() const;
  std::string title() const;

 private:
  Value value_;
};

constexpr std::array<AvatarBrowStyle, 3> AvatarBrowStyle::allCases() {
  return {straight, arc, thick};
}

class AvatarEyeColor {
 public:
  enum Value : std::uint8_t { black, darkBrown, hazel, amber, green, blue, gray, violet };

  constexpr AvatarEyeColor(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarEyeColor, 8> allCases();
  static std::optional<AvatarEyeColor> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  // The eye colour of a stored look, which may still use the words of older looks (hair-colour
  // words such as "chestnut"): never fails, anything unknown is `black`.
  static AvatarEyeColor fromStoredWord(std::string_view word);
  std::string_view rawValue() const;
  Rgb rgb() const;

 private:
  Value value_;
};

constexpr std::array<AvatarEyeColor, 8> AvatarEyeColor::allCases() {
  return {black, darkBrown, hazel, amber, green, blue, gray, violet};
}

class AvatarNoseStyle {
 public:
  enum Value : std::uint8_t { petite, round, prominent };

  constexpr AvatarNoseStyle(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarNoseStyle, 3> allCases();
  static std::optional<AvatarNoseStyle> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  std::string_view titleKey() const;
  std::string title() const;

 private:
  Value value_;
};

constexpr std::array<AvatarNoseStyle, 3> AvatarNoseStyle::allCases() {
  return {petite, round, prominent};
}

class AvatarMouthStyle {
 public:
  enum Value : std::uint8_t { smile, neutral, full };

  constexpr AvatarMouthStyle(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarMouthStyle, 3> allCases();
  static std::optional<AvatarMouthStyle> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  std::string_view titleKey() const;
  std::string title() const;

 private:
  Value value_;
};

constexpr std::array<AvatarMouthStyle, 3> AvatarMouthStyle::allCases() {
  return {smile, neutral, full};
}

class AvatarSkinColor {
 public:
  enum Value : std::uint8_t { porcelain, fair, light, medium, brown, deep };

  constexpr AvatarSkinColor(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarSkinColor, 6> allCases();
  static std::optional<AvatarSkinColor> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  // "avatar.skin." followed by the case name.
  std::string titleKey() const;
  std::string title() const;
  Rgb rgb() const;

 private:
  Value value_;
};

constexpr std::array<AvatarSkinColor, 6> AvatarSkinColor::allCases() {
  return {porcelain, fair, light, medium, brown, deep};
}

class AvatarBackgroundColor {
 public:
  enum Value : std::uint8_t { dusk, sky, sunset, mint, lavender, slate };

  constexpr AvatarBackgroundColor(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarBackgroundColor, 6> allCases();
  static std::optional<AvatarBackgroundColor> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  // The swatch colour: the light colour.
  Rgb rgb() const { return lightColor(); }
  // The two ends of the backdrop's vertical gradient.
  Rgb lightColor() const;
  Rgb darkColor() const;

 private:
  Value value_;
};

constexpr std::array<AvatarBackgroundColor, 6> AvatarBackgroundColor::allCases() {
  return {dusk, sky, sunset, mint, lavender, slate};
}

// The four style options (hair, brows, nose, mouth), which the effect sheet shows alike.
template <typename T>
concept AvatarStyleOption = requires(T option) {
  {T::allCases()};
  { option.rawValue() } -> std::convertible_to<std::string_view>;
  { option.titleKey() } -> std::convertible_to<std::string_view>;
  { option.title() } -> std::convertible_to<std::string>;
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
