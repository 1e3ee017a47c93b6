/*
 * Supplies the per-case data of the link options: labels, frame sizes, heights, tiers, keys,
 * symbol names and wire codes. Most methods index a per-case table through in(). frameSize
 * computes its long edge from the aspect. The string keys prepend a fixed prefix to the case name.
 */
#include "link/options.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

namespace orvanta {

// StreamAspect

std::string_view StreamAspect::label() const {
  static constexpr std::array<std::string_view, 5> labels{"4:3", "3:4", "16:9", "9:16", "1:1"};
  return in(labels);
}

// For example, 16:9 with short edge 1080 gives 1920. Short edge 5 gives 8.89, which rounds to 9
// and is bumped to 10. For 1:1, short edge 5 gives 6, and short edge 0 gives 2.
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
  // lround rounds halves away from zero. An odd result is raised by one so both ends stay even.
  long rounded = std::lround(longEdge);
  if (rounded < 2) {
    rounded = 2;
  } else if (rounded % 2 != 0) {
    rounded += 1;
  }
  const int edge = static_cast<int>(rounded);
  // Portrait aspects put the short edge across, so 9:16 with 1080 gives {1080, 1920}.
  if (isPortrait()) return {shortEdge, edge};
  return {edge, shortEdge};
}

// VideoQuality

int VideoQuality::height() const {
  static constexpr std::array<int, 7> heights{360, 540, 810, 1080, 1620, 2160, 3240};
  return in(heights);
}

// Tiers map back through quality() by raw value, so s360 to s1080 make the round trip. s1620 maps
// to ultra, and ultra maps back to s1080.
QualityTierOption VideoQuality::tierOption() const {
  static constexpr std::array<QualityTierOption, 7> tiers{
      QualityTierOption::low,   QualityTierOption::standard, QualityTierOption::high,
      QualityTierOption::ultra, QualityTierOption::ultra,    QualityTierOption::ultra,
      QualityTierOption::ultra};
  return in(tiers);
}

// QualityTierOption

VideoQuality QualityTierOption::quality() const {
  // Every tier's raw value names a quality.
  return *VideoQuality::fromRaw(rawValue());
}

std::string_view QualityTierOption::titleKey() const {
  static constexpr std::array<std::string_view, 4> keys{"quality.tier.low", "quality.tier.standard",
                                                        "quality.tier.high", "quality.tier.ultra"};
  return in(keys);
}

// AudioQuality

std::string_view AudioQuality::caseName() const {
  static constexpr std::array<std::string_view, 4> names{"phone8", "voip16", "volte32", "vonr48"};
  return in(names);
}

std::string_view AudioQuality::rateLabel() const {
  static constexpr std::array<std::string_view, 4> labels{"8 kHz", "16 kHz", "32 kHz", "48 kHz"};
  return in(labels);
}

// For example, vonr48 gives "audio.quality.vonr48".
std::string AudioQuality::nameKey() const { return "audio.quality." + std::string(caseName()); }

// EffectKind

std::string_view EffectKind::symbolName() const {
  static constexpr std::array<std::string_view, 3> symbols{"camera.filters", "music.mic",
                                                           "theatermasks.fill"};
  return in(symbols);
}

// For example, mosaic gives "feature.mosaic" here and "effect.short.mosaic" below.
std::string EffectKind::titleKey() const { return "feature." + std::string(rawValue()); }

std::string EffectKind::shortTitleKey() const { return "effect.short." + std::string(rawValue()); }

// VoiceStyle

std::uint8_t VoiceStyle::wireCode() const {
  static constexpr std::array<std::uint8_t, 4> codes{0, 1, 2, 4};
  return in(codes);
}

std::string_view VoiceStyle::symbolName() const {
  static constexpr std::array<std::string_view, 4> symbols{"waveform", "waveform.badge.plus",
                                                           "waveform.badge.minus", "sparkles"};
  return in(symbols);
}

}  // namespace orvanta
