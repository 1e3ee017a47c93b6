// The options' texts as the window words them: looked up in the interface language.
#include "app/option_texts.h"

#include <gtest/gtest.h>

#include "app/test_texts.h"

namespace orvanta {
namespace {

TEST(OptionTexts, LookedUpInTheInterfaceLanguage) {
  const test::TestTexts texts({{"quality.tier.ultra", "Ultra HD"},
                               {"audio.quality.vonr48", "Studio"},
                               {"feature.avatar", "Virtual avatar"},
                               {"effect.short.avatar", "Avatar"}});
  EXPECT_EQ(titleOf(QualityTierOption(QualityTierOption::ultra)), "Ultra HD");
  EXPECT_EQ(nameOf(AudioQuality(AudioQuality::vonr48)), "Studio");
  // menuLabelOf puts the sample rate before the looked-up name, joined by a middle dot: vonr48
  // gives "48 kHz" then "Studio".
  EXPECT_EQ(menuLabelOf(AudioQuality(AudioQuality::vonr48)), "48 kHz \u00B7 Studio");
  EXPECT_EQ(titleOf(EffectKind(EffectKind::avatar)), "Virtual avatar");
  // The short title has its own key, effect.short.avatar, apart from the feature.avatar key that
  // titleOf uses.
  EXPECT_EQ(shortTitleOf(EffectKind(EffectKind::avatar)), "Avatar");
  // A key without a text shows as the key itself.
  EXPECT_EQ(titleOf(QualityTierOption(QualityTierOption::low)), "quality.tier.low");
  // The rate part is still written when the name falls back to its key: phone8 gives "8 kHz" then
  // the raw key.
  EXPECT_EQ(menuLabelOf(AudioQuality(AudioQuality::phone8)), "8 kHz \u00B7 audio.quality.phone8");
}

// Face-part styles share the avatar.style prefix with the part before the style, as in hair_bun;
// skin colours use avatar.skin instead.
TEST(OptionTexts, AvatarTitlesAreLookedUp) {
  const test::TestTexts texts({{"avatar.style.hair_bun", "Bun"},
                               {"avatar.style.brow_arc", "Arched"},
                               {"avatar.style.nose_petite", "Petite"},
                               {"avatar.style.mouth_full", "Full lips"},
                               {"avatar.skin.porcelain", "Porcelain"}});
  EXPECT_EQ(titleOf(AvatarHairStyle(AvatarHairStyle::bun)), "Bun");
  EXPECT_EQ(titleOf(AvatarBrowStyle(AvatarBrowStyle::arc)), "Arched");
  EXPECT_EQ(titleOf(AvatarNoseStyle(AvatarNoseStyle::petite)), "Petite");
  EXPECT_EQ(titleOf(AvatarMouthStyle(AvatarMouthStyle::full)), "Full lips");
  EXPECT_EQ(titleOf(AvatarSkinColor(AvatarSkinColor::porcelain)), "Porcelain");
  // The enumerator long_ has a trailing underscore, but its key is hair_long; that key has no text
  // here, so the key itself is returned.
  EXPECT_EQ(titleOf(AvatarHairStyle(AvatarHairStyle::long_)), "avatar.style.hair_long");
}

}  // namespace
}  // namespace orvanta
