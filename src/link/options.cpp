#include "link/options.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <tuple>

#include "support/localization.h"

namespace orvanta {

namespace {

// The entry of a per-case table for one case; tables list the cases in declaration order.
template <typename Table, typename Option>
auto entry(const Table& table, Option option) {
  static_assert(std::tuple_size_v<Table> == Option::allCases().size());
  return table[static_cast<std::size_t>(static_cast<typename Option::Value>(option))];
}

}  // namespace

// StreamAspect

std::string_view StreamAspect::label() const {
  static constexpr std::array<std::string_view, 5> labels{"4:3", "3:4", "16:9", "9:16", "1:1"};
  return entry(labels, *this);
}

FrameSize StreamAspect::frameSize(int shortEdge) const {
  double longEdge = shortEdge;
  switch (value_) {
    case r16x9:
    case r9x16:
      longEdge = shortEdge * 16.0 / 9.0;
      break;
    case r4x3:
    case r3x4:
      longEdge = shortEdge * 4.0 / 3.0;
      break;
    case r1x1:
      break;
  }
  long rounded = std::lround(longEdge);
  if (rounded < 2) {
    rounded = 2;
  } else if (rounded % 2 != 0) {
    rounded += 1;
  }
  const int edge = static_cast<int>(rounded);
  if (isPortrait()) return {shortEdge, edge};
  return {edge, shortEdge};
}

// VideoQuality

int VideoQuality::height() const {
  static constexpr std::array<int, 7> heights{360, 540, 810, 1080, 1620, 2160, 3240};
  return entry(heights, *this);
}

QualityTierOption VideoQuality::tierOption() const {
  static constexpr std::array<QualityTierOption, 7> tiers{
      QualityTierOption::low,   QualityTierOption::standard, QualityTierOption::high,
      QualityTierOption::ultra, QualityTierOption::ultra,    QualityTierOption::ultra,
      QualityTierOption::ultra};
  return entry(tiers, *this);
}

// QualityTierOption

VideoQuality QualityTierOption::quality() const {
  // Every tier's raw value names a quality.
  return *VideoQuality::fromRaw(rawValue());
}

std::string_view QualityTierOption::titleKey() const {
  static constexpr std::array<std::string_view, 4> keys{"quality.tier.low", "quality.tier.standard",
                                                        "quality.tier.high", "quality.tier.ultra"};
  return entry(keys, *this);
}

std::string QualityTierOption::title() const { return localized(titleKey()); }

// AudioQuality

std::string_view AudioQuality::caseName() const {
  static constexpr std::array<std::string_view, 4> names{"phone8", "voip16", "volte32", "vonr48"};
  return entry(names, *this);
}

std::string_view AudioQuality::rateLabel() const {
  static constexpr std::array<std::string_view, 4> labels{"8 kHz", "16 kHz", "32 kHz", "48 kHz"};
  return entry(labels, *this);
}

std::string AudioQuality::nameKey() const { return "audio.quality." + std::string(caseName()); }

std::string AudioQuality::name() const { return localized(nameKey()); }

std::string AudioQuality::menuLabel() const {
  return std::string(rateLabel()) + " \u00B7 " + name();
}

// EffectKind

std::string_view EffectKind::rawValue() const {
  static constexpr std::array<std::string_view, 3> raws{"mosaic", "voice", "avatar"};
  return entry(raws, *this);
}

std::string_view EffectKind::symbolName() const {
  static constexpr std::array<std::string_view, 3> symbols{"camera.filters", "music.mic",
                                                           "theatermasks.fill"};
  return entry(symbols, *this);
}

std::string EffectKind::titleKey() const { return "feature." + std::string(rawValue()); }

std::string EffectKind::shortTitleKey() const { return "effect.short." + std::string(rawValue()); }

std::string EffectKind::title() const { return localized(titleKey()); }

std::string EffectKind::shortTitle() const { return localized(shortTitleKey()); }

// BlurStrength

std::string_view BlurStrength::rawValue() const {
  static constexpr std::array<std::string_view, 3> raws{"light", "medium", "strong"};
  return entry(raws, *this);
}

// VoiceStyle

std::string_view VoiceStyle::rawValue() const {
  static constexpr std::array<std::string_view, 4> raws{"off", "chipmunk", "deep", "alien"};
  return entry(raws, *this);
}

std::uint8_t VoiceStyle::wireCode() const {
  static constexpr std::array<std::uint8_t, 4> codes{0, 1, 2, 4};
  return entry(codes, *this);
}

std::string_view VoiceStyle::symbolName() const {
  static constexpr std::array<std::string_view, 4> symbols{"waveform", "waveform.badge.plus",
                                                           "waveform.badge.minus", "sparkles"};
  return entry(symbols, *this);
}

// AvatarCharacter

std::string_view AvatarCharacter::rawValue() const {
  static constexpr std::array<std::string_view, 2> raws{"male", "female"};
  return entry(raws, *this);
}

}  // namespace orvanta
