// The choices that travel to the phone: the picture aspect, the video quality, the rows of the
// quality picker and the audio sample rate (raw value: one byte, the case's position in
// declaration order), and the effect settings (raw value: the case name).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/option_cases.h"

namespace orvanta {

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

class StreamAspect {
 public:
  enum Value : std::uint8_t { r4x3, r3x4, r16x9, r9x16, r1x1 };

  constexpr StreamAspect(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<StreamAspect, 5> allCases();
  static constexpr std::optional<StreamAspect> fromRaw(std::uint8_t raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  constexpr std::uint8_t rawValue() const { return value_; }

  // "4:3", "3:4", "16:9", "9:16", "1:1"; the same in every language.
  std::string_view label() const;
  bool isPortrait() const { return value_ == r3x4 || value_ == r9x16; }
  // The picture size for a short edge in pixels: the long edge follows the aspect, rounded to
  // the nearest integer (halves away from zero), at least 2 and even; the short edge is kept.
  FrameSize frameSize(int shortEdge) const;

 private:
  Value value_;
};

constexpr std::array<StreamAspect, 5> StreamAspect::allCases() {
  return {r4x3, r3x4, r16x9, r9x16, r1x1};
}

class QualityTierOption;

class VideoQuality {
 public:
  enum Value : std::uint8_t { s360, s540, s810, s1080, s1620, s2160, s3240 };

  constexpr VideoQuality(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<VideoQuality, 7> allCases();
  static constexpr std::optional<VideoQuality> fromRaw(std::uint8_t raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  constexpr std::uint8_t rawValue() const { return value_; }

  // The picture's short edge in pixels.
  int height() const;
  // The picker row that shows this quality (every quality from 1080 up is `ultra`).
  QualityTierOption tierOption() const;

 private:
  Value value_;
};

constexpr std::array<VideoQuality, 7> VideoQuality::allCases() {
  return {s360, s540, s810, s1080, s1620, s2160, s3240};
}

class QualityTierOption {
 public:
  enum Value : std::uint8_t { low, standard, high, ultra };

  constexpr QualityTierOption(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<QualityTierOption, 4> allCases();
  static constexpr std::optional<QualityTierOption> fromRaw(std::uint8_t raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  constexpr std::uint8_t rawValue() const { return value_; }

  // The quality that choosing this row asks for: the one with the same raw value.
  VideoQuality quality() const;
  int height() const { return quality().height(); }
  // "quality.tier." followed by the case name.
  std::string_view titleKey() const;
  std::string title() const;

 private:
  Value value_;
};

constexpr std::array<QualityTierOption, 4> QualityTierOption::allCases() {
  return {low, standard, high, ultra};
}

class AudioQuality {
 public:
  enum Value : std::uint8_t { phone8, voip16, volte32, vonr48 };

  constexpr AudioQuality(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AudioQuality, 4> allCases();
  static constexpr std::optional<AudioQuality> fromRaw(std::uint8_t raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  constexpr std::uint8_t rawValue() const { return value_; }

  // "phone8", "voip16", "volte32", "vonr48".
  std::string_view caseName() const;
  // "8 kHz" to "48 kHz"; the same in every language.
  std::string_view rateLabel() const;
  // "audio.quality." followed by the case name.
  std::string nameKey() const;
  std::string name() const;
  // The rate label, " · " and the name.
  std::string menuLabel() const;

 private:
  Value value_;
};

constexpr std::array<AudioQuality, 4> AudioQuality::allCases() {
  return {phone8, voip16, volte32, vonr48};
}

// The effects the phone applies: which effect panel, the face blur's strength, the voice style
// and the avatar's figure. Raw values are the case names.

class EffectKind {
 public:
  enum Value : std::uint8_t { mosaic, voice, avatar };

  constexpr EffectKind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<EffectKind, 3> allCases();
  static std::optional<EffectKind> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;

  std::string_view symbolName() const;
  // "feature." and "effect.short." followed by the raw value.
  std::string titleKey() const;
  std::string shortTitleKey() const;
  std::string title() const;
  std::string shortTitle() const;

 private:
  Value value_;
};

constexpr std::array<EffectKind, 3> EffectKind::allCases() { return {mosaic, voice, avatar}; }

class BlurStrength {
 public:
  enum Value : std::uint8_t { light, medium, strong };

  constexpr BlurStrength(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<BlurStrength, 3> allCases();
  static std::optional<BlurStrength> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  // The position in declaration order, as the face-blur command carries it.
  constexpr std::uint8_t wireValue() const { return value_; }

 private:
  Value value_;
};

constexpr std::array<BlurStrength, 3> BlurStrength::allCases() { return {light, medium, strong}; }

class VoiceStyle {
 public:
  enum Value : std::uint8_t { off, chipmunk, deep, alien };

  constexpr VoiceStyle(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<VoiceStyle, 4> allCases();
  static std::optional<VoiceStyle> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  // The byte the voice command carries: off 0, chipmunk 1, deep 2, alien 4.
  std::uint8_t wireCode() const;
  std::string_view symbolName() const;

 private:
  Value value_;
};

constexpr std::array<VoiceStyle, 4> VoiceStyle::allCases() { return {off, chipmunk, deep, alien}; }

class AvatarCharacter {
 public:
  enum Value : std::uint8_t { male, female };

  constexpr AvatarCharacter(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  static constexpr std::array<AvatarCharacter, 2> allCases();
  static std::optional<AvatarCharacter> fromRaw(std::string_view raw) {
    return detail::caseWithRaw(allCases(), raw);
  }
  std::string_view rawValue() const;
  // The position in declaration order, as the avatar command carries it.
  constexpr std::uint8_t wireValue() const { return value_; }

 private:
  Value value_;
};

constexpr std::array<AvatarCharacter, 2> AvatarCharacter::allCases() { return {male, female}; }

// JSON form of the byte options: the raw number.
template <typename Json>
void to_json(Json& json, StreamAspect value) {
  json = value.rawValue();
}
template <typename Json>
void to_json(Json& json, VideoQuality value) {
  json = value.rawValue();
}

// JSON form of the effect options: the raw string.
template <typename Json>
void to_json(Json& json, EffectKind value) {
  json = value.rawValue();
}
template <typename Json>
void to_json(Json& json, BlurStrength value) {
  json = value.rawValue();
}
template <typename Json>
void to_json(Json& json, VoiceStyle value) {
  json = value.rawValue();
}
template <typename Json>
void to_json(Json& json, AvatarCharacter value) {
  json = value.rawValue();
}

}  // namespace orvanta
