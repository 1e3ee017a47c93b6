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

struct StreamAspectCases {
  enum Value : std::uint8_t { r4x3, r3x4, r16x9, r9x16, r1x1 };
  static constexpr std::size_t caseCount = 5;
};

class StreamAspect : public OptionCases<StreamAspect, StreamAspectCases> {
 public:
  using OptionCases::OptionCases;

  // "4:3", "3:4", "16:9", "9:16", "1:1"; the same in every language.
  std::string_view label() const;
  bool isPortrait() const { return value_ == r3x4 || value_ == r9x16; }
  // The picture size for a short edge in pixels: the long edge follows the aspect, rounded to
  // the nearest integer (halves away from zero), at least 2 and even; the short edge is kept.
  FrameSize frameSize(int shortEdge) const;
};

class QualityTierOption;

struct VideoQualityCases {
  enum Value : std::uint8_t { s360, s540, s810, s1080, s1620, s2160, s3240 };
  static constexpr std::size_t caseCount = 7;
};

class VideoQuality : public OptionCases<VideoQuality, VideoQualityCases> {
 public:
  using OptionCases::OptionCases;

  // The picture's short edge in pixels.
  int height() const;
  // The picker row that shows this quality (every quality from 1080 up is `ultra`).
  QualityTierOption tierOption() const;
};

struct QualityTierOptionCases {
  enum Value : std::uint8_t { low, standard, high, ultra };
  static constexpr std::size_t caseCount = 4;
};

class QualityTierOption : public OptionCases<QualityTierOption, QualityTierOptionCases> {
 public:
  using OptionCases::OptionCases;

  // The quality that choosing this row asks for: the one with the same raw value.
  VideoQuality quality() const;
  int height() const { return quality().height(); }
  // "quality.tier." followed by the case name.
  std::string_view titleKey() const;
};

struct AudioQualityCases {
  enum Value : std::uint8_t { phone8, voip16, volte32, vonr48 };
  static constexpr std::size_t caseCount = 4;
};

class AudioQuality : public OptionCases<AudioQuality, AudioQualityCases> {
 public:
  using OptionCases::OptionCases;

  // "phone8", "voip16", "volte32", "vonr48".
  std::string_view caseName() const;
  // "8 kHz" to "48 kHz"; the same in every language.
  std::string_view rateLabel() const;
  // "audio.quality." followed by the case name.
  std::string nameKey() const;
};

// The effects the phone applies: which effect panel, the face blur's strength, the voice style
// and the avatar's figure. Raw values are the case names.

struct EffectKindCases {
  enum Value : std::uint8_t { mosaic, voice, avatar };
  static constexpr std::array<std::string_view, 3> rawNames{"mosaic", "voice", "avatar"};
};

class EffectKind : public OptionCases<EffectKind, EffectKindCases> {
 public:
  using OptionCases::OptionCases;

  std::string_view symbolName() const;
  // "feature." and "effect.short." followed by the raw value.
  std::string titleKey() const;
  std::string shortTitleKey() const;
};

struct BlurStrengthCases {
  enum Value : std::uint8_t { light, medium, strong };
  static constexpr std::array<std::string_view, 3> rawNames{"light", "medium", "strong"};
};

class BlurStrength : public OptionCases<BlurStrength, BlurStrengthCases> {
 public:
  using OptionCases::OptionCases;
  // The position in declaration order, as the face-blur command carries it.
  constexpr std::uint8_t wireValue() const { return value_; }
};

struct VoiceStyleCases {
  enum Value : std::uint8_t { off, chipmunk, deep, alien };
  static constexpr std::array<std::string_view, 4> rawNames{"off", "chipmunk", "deep", "alien"};
};

class VoiceStyle : public OptionCases<VoiceStyle, VoiceStyleCases> {
 public:
  using OptionCases::OptionCases;
  // The byte the voice command carries: off 0, chipmunk 1, deep 2, alien 4.
  std::uint8_t wireCode() const;
  std::string_view symbolName() const;
};

struct AvatarCharacterCases {
  enum Value : std::uint8_t { male, female };
  static constexpr std::array<std::string_view, 2> rawNames{"male", "female"};
};

class AvatarCharacter : public OptionCases<AvatarCharacter, AvatarCharacterCases> {
 public:
  using OptionCases::OptionCases;
  // The position in declaration order, as the avatar command carries it.
  constexpr std::uint8_t wireValue() const { return value_; }
};

}  // namespace orvanta
