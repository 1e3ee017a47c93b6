/*
 * Checks the option types against fixed tables: the byte-valued ones (aspect, video quality,
 * quality tier, audio quality) and the string-valued ones (effect, blur, voice, avatar character).
 * It covers raw values and their round trip through fromRaw, labels, frame sizes, heights and
 * tiers, localisation keys, wire codes, symbol names and JSON encoding. expectByteRawValues and
 * the raws lambda walk each type's allCases, so each table fixes both the values and the case
 * order.
 */
#include "link/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvanta {
namespace {

// Every byte option: the raw value is the position, fromRaw gives back the case, and the first
// byte past the last case names nothing.
template <typename T>
void expectByteRawValues(std::size_t count) {
  // The case count must match exactly, so adding a case without updating the test fails here
  // first.
  const auto cases = T::allCases();
  ASSERT_EQ(cases.size(), count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].rawValue(), i);
    const auto back = T::fromRaw(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, cases[i]);
  }
  // raw is an int so that raw <= 255 can end the loop; a uint8_t counter would wrap back to 0.
  // With StreamAspect's 5 cases, bytes 5 through 255 must all give nothing.
  for (int raw = static_cast<int>(count); raw <= 255; ++raw) {
    EXPECT_FALSE(T::fromRaw(static_cast<std::uint8_t>(raw))) << raw;
  }
}

// Aspect 5 cases, video quality 7, quality tier 4, audio quality 4.
TEST(ByteOptions, RawValuesArePositions) {
  expectByteRawValues<StreamAspect>(5);
  expectByteRawValues<VideoQuality>(7);
  expectByteRawValues<QualityTierOption>(4);
  expectByteRawValues<AudioQuality>(4);
}

TEST(StreamAspect, Labels) {
  std::vector<std::string_view> labels;
  for (StreamAspect aspect : StreamAspect::allCases()) labels.push_back(aspect.label());
  EXPECT_EQ(labels, (std::vector<std::string_view>{"4:3", "3:4", "16:9", "9:16", "1:1"}));
}

// The long edge is the short edge times the ratio, rounded to nearest, then raised to an even
// number and to at least 2. For example 16:9 at 3 gives 5.33, rounded to 5, odd, so 6; 1:1 at 7
// gives 7, odd, so 8. Portrait aspects swap width and height, and a short edge of 0 still gets a
// long edge of 2.
TEST(StreamAspect, FrameSizeRoundsToEvenLongEdge) {
  struct Case {
    StreamAspect aspect;
    int shortEdge;
    FrameSize size;
  };
  const Case cases[] = {
      {StreamAspect::r16x9, 720, {1280, 720}},
      {StreamAspect::r9x16, 720, {720, 1280}},
      {StreamAspect::r4x3, 720, {960, 720}},
      {StreamAspect::r3x4, 720, {720, 960}},
      {StreamAspect::r1x1, 720, {720, 720}},
      {StreamAspect::r16x9, 360, {640, 360}},
      {StreamAspect::r4x3, 360, {480, 360}},
      {StreamAspect::r4x3, 540, {720, 540}},
      {StreamAspect::r16x9, 540, {960, 540}},
      {StreamAspect::r1x1, 1, {2, 1}},
      {StreamAspect::r1x1, 7, {8, 7}},
      {StreamAspect::r16x9, 27, {48, 27}},
      {StreamAspect::r16x9, 10, {18, 10}},
      {StreamAspect::r16x9, 3, {6, 3}},
      {StreamAspect::r9x16, 3, {3, 6}},
      {StreamAspect::r4x3, 1, {2, 1}},  // 1.33 rounds to 1, raised to the minimum 2
      {StreamAspect::r3x4, 5, {5, 8}},  // 6.67 rounds to 7, odd, so 8
      {StreamAspect::r16x9, 0, {2, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.aspect.frameSize(c.shortEdge), c.size)
        << c.aspect.label() << " short edge " << c.shortEdge;
  }
}

// Heights are the number in the case name. Tiers: 360 low, 540 standard, 810 high, and 1080 and
// above all ultra. Qualities also compare in height order.
TEST(VideoQuality, HeightsAndTiers) {
  struct Case {
    VideoQuality quality;
    int height;
    QualityTierOption tier;
  };
  const Case cases[] = {
      {VideoQuality::s360, 360, QualityTierOption::low},
      {VideoQuality::s540, 540, QualityTierOption::standard},
      {VideoQuality::s810, 810, QualityTierOption::high},
      {VideoQuality::s1080, 1080, QualityTierOption::ultra},
      {VideoQuality::s1620, 1620, QualityTierOption::ultra},
      {VideoQuality::s2160, 2160, QualityTierOption::ultra},
      {VideoQuality::s3240, 3240, QualityTierOption::ultra},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.quality.height(), c.height);
    EXPECT_EQ(c.quality.tierOption(), c.tier) << c.height;
  }
  EXPECT_LT(VideoQuality::s540, VideoQuality::s810);
}

// A tier maps back to a single quality, ultra to s1080, the lowest of its qualities. So tier to
// quality to tier round trips, but s1620 and above come back as s1080.
TEST(QualityTierOption, ChosenQualityHeightAndTitleKey) {
  struct Case {
    QualityTierOption tier;
    VideoQuality quality;
    int height;
    std::string_view titleKey;
  };
  const Case cases[] = {
      {QualityTierOption::low, VideoQuality::s360, 360, "quality.tier.low"},
      {QualityTierOption::standard, VideoQuality::s540, 540, "quality.tier.standard"},
      {QualityTierOption::high, VideoQuality::s810, 810, "quality.tier.high"},
      {QualityTierOption::ultra, VideoQuality::s1080, 1080, "quality.tier.ultra"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tier.quality(), c.quality) << c.titleKey;
    EXPECT_EQ(c.tier.height(), c.height) << c.titleKey;
    EXPECT_EQ(c.tier.titleKey(), c.titleKey);
  }
}

// Rate labels are in kHz; name keys are "audio.quality.<raw>".
TEST(AudioQuality, LabelsAndNameKeys) {
  struct Case {
    AudioQuality quality;
    std::string_view rateLabel;
    std::string nameKey;
  };
  const Case cases[] = {
      {AudioQuality::phone8, "8 kHz", "audio.quality.phone8"},
      {AudioQuality::voip16, "16 kHz", "audio.quality.voip16"},
      {AudioQuality::volte32, "32 kHz", "audio.quality.volte32"},
      {AudioQuality::vonr48, "48 kHz", "audio.quality.vonr48"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.quality.rateLabel(), c.rateLabel);
    EXPECT_EQ(c.quality.nameKey(), c.nameKey);
  }
}

TEST(StringOptions, RawStringsAreCaseNamesAndCaseSensitive) {
  // Collects raw strings in allCases order and checks that fromRaw gives back the same case; the
  // result of fromRaw is dereferenced without a check, so a failed lookup here is not reported as
  // a plain mismatch.
  auto raws = [](const auto& cases) {
    std::vector<std::string_view> list;
    for (const auto& option : cases) {
      list.push_back(option.rawValue());
      EXPECT_EQ(*std::remove_cvref_t<decltype(option)>::fromRaw(option.rawValue()), option);
    }
    return list;
  };
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(raws(EffectKind::allCases()), (Names{"mosaic", "voice", "avatar"}));
  EXPECT_EQ(raws(BlurStrength::allCases()), (Names{"light", "medium", "strong"}));
  EXPECT_EQ(raws(VoiceStyle::allCases()), (Names{"off", "chipmunk", "deep", "alien"}));
  EXPECT_EQ(raws(AvatarCharacter::allCases()), (Names{"male", "female"}));

  // String raw values match exactly: changed capitalisation, a trailing space, an empty string and
  // an unknown word all fail.
  EXPECT_FALSE(VoiceStyle::fromRaw("Deep"));
  EXPECT_FALSE(VoiceStyle::fromRaw("deep "));
  EXPECT_FALSE(BlurStrength::fromRaw(""));
  EXPECT_FALSE(EffectKind::fromRaw("Avatar"));
  EXPECT_FALSE(AvatarCharacter::fromRaw("robot"));
  EXPECT_EQ(VoiceStyle::fromRaw("deep")->wireCode(), 2);
}

// Voice wire codes are not positions: the fourth voice style's code is 4, not 3. Blur strength and
// avatar character wire values are their positions.
TEST(StringOptions, WireValues) {
  std::vector<int> voiceCodes;
  for (VoiceStyle style : VoiceStyle::allCases()) voiceCodes.push_back(style.wireCode());
  EXPECT_EQ(voiceCodes, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(BlurStrength(BlurStrength::light).wireValue(), 0);
  EXPECT_EQ(BlurStrength(BlurStrength::medium).wireValue(), 1);
  EXPECT_EQ(BlurStrength(BlurStrength::strong).wireValue(), 2);
  EXPECT_EQ(AvatarCharacter(AvatarCharacter::male).wireValue(), 0);
  EXPECT_EQ(AvatarCharacter(AvatarCharacter::female).wireValue(), 1);
}

// Symbol names are fixed per case, in allCases order.
TEST(StringOptions, SymbolNames) {
  std::vector<std::string_view> effects;
  for (EffectKind kind : EffectKind::allCases()) effects.push_back(kind.symbolName());
  EXPECT_EQ(effects,
            (std::vector<std::string_view>{"camera.filters", "music.mic", "theatermasks.fill"}));
  std::vector<std::string_view> voices;
  for (VoiceStyle style : VoiceStyle::allCases()) voices.push_back(style.symbolName());
  EXPECT_EQ(voices, (std::vector<std::string_view>{"waveform", "waveform.badge.plus",
                                                   "waveform.badge.minus", "sparkles"}));
}

// Both keys are built from the raw value: "feature.<raw>" and "effect.short.<raw>".
TEST(EffectKind, TitleKeysFollowTheRawValue) {
  const EffectKind avatar = EffectKind::avatar;
  EXPECT_EQ(avatar.titleKey(), "feature.avatar");
  EXPECT_EQ(avatar.shortTitleKey(), "effect.short.avatar");
  EXPECT_EQ(EffectKind(EffectKind::mosaic).titleKey(), "feature.mosaic");
  EXPECT_EQ(EffectKind(EffectKind::voice).shortTitleKey(), "effect.short.voice");
}

// String options encode as their raw string and byte options as their number: r9x16 is position 3
// and s1620 is position 4.
TEST(OptionsJson, EncodeAsRawValues) {
  EXPECT_EQ(nlohmann::json(EffectKind(EffectKind::avatar)).dump(), "\"avatar\"");
  EXPECT_EQ(nlohmann::json(VoiceStyle(VoiceStyle::alien)).dump(), "\"alien\"");
  EXPECT_EQ(nlohmann::json(StreamAspect(StreamAspect::r9x16)).dump(), "3");
  EXPECT_EQ(nlohmann::json(VideoQuality(VideoQuality::s1620)).dump(), "4");
}

}  // namespace
}  // namespace orvanta
