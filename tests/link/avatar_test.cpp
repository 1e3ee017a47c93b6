/*
 * Checks the avatar option types and the look built from them against fixed tables: each type's
 * raw names in case order, its localisation keys and colours, and the look's defaults, JSON
 * encoding and decoding. The helpers rawNames and titleKeys walk a type's allCases, so one
 * expected list per type covers every case. The decoding tests pin the rules for JSON from the
 * phone: a missing or null member keeps the male default, and a bad member fails the whole look,
 * except eye colour, which always decodes, falling back to black or mapping other colour words.
 */
#include "link/avatar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvanta {
namespace {

using Names = std::vector<std::string_view>;

// Collects T's raw names in allCases order, and checks that fromRaw on each name gives back that
// same case, so a duplicated or misspelt raw name fails with the name in the message.
template <typename T>
Names rawNames() {
  Names names;
  for (T option : T::allCases()) {
    names.push_back(option.rawValue());
    const auto back = T::fromRaw(option.rawValue());
    EXPECT_TRUE(back && *back == option) << option.rawValue();
  }
  return names;
}

// Each list is compared whole, so reordering, adding or renaming a case in any type fails here.
TEST(AvatarOptions, CasesInDeclarationOrder) {
  EXPECT_EQ(rawNames<AvatarHairStyle>(), (Names{"short", "long", "bun"}));
  EXPECT_EQ(rawNames<AvatarHairColor>(),
            (Names{"black", "darkBrown", "chestnut", "blond", "auburn", "silver"}));
  EXPECT_EQ(rawNames<AvatarBrowStyle>(), (Names{"straight", "arc", "thick"}));
  EXPECT_EQ(rawNames<AvatarEyeColor>(),
            (Names{"black", "darkBrown", "hazel", "amber", "green", "blue", "gray", "violet"}));
  EXPECT_EQ(rawNames<AvatarNoseStyle>(), (Names{"petite", "round", "prominent"}));
  EXPECT_EQ(rawNames<AvatarMouthStyle>(), (Names{"smile", "neutral", "full"}));
  EXPECT_EQ(rawNames<AvatarSkinColor>(),
            (Names{"porcelain", "fair", "light", "medium", "brown", "deep"}));
  EXPECT_EQ(rawNames<AvatarBackgroundColor>(),
            (Names{"dusk", "sky", "sunset", "mint", "lavender", "slate"}));

  // fromRaw matches exactly: a capitalised name fails, and so does a word from another type's
  // list, such as the eye colour's own "darkBrown" being valid while "chestnut", a hair colour, is
  // not.
  EXPECT_FALSE(AvatarHairStyle::fromRaw("Short"));
  EXPECT_FALSE(AvatarHairColor::fromRaw("brown"));
  EXPECT_FALSE(AvatarEyeColor::fromRaw("chestnut"));
}

// Collects T's localisation keys in allCases order; used below only for the four style types.
template <typename T>
Names titleKeys() {
  Names keys;
  for (T option : T::allCases()) {
    keys.push_back(option.titleKey());
  }
  return keys;
}

// Compile-time check that the four style types meet the AvatarStyleOption concept; the colour
// types are not required to.
static_assert(AvatarStyleOption<AvatarHairStyle> && AvatarStyleOption<AvatarBrowStyle> &&
              AvatarStyleOption<AvatarNoseStyle> && AvatarStyleOption<AvatarMouthStyle>);

TEST(AvatarOptions, TitleKeys) {
  EXPECT_EQ(titleKeys<AvatarHairStyle>(),
            (Names{"avatar.style.hair_short", "avatar.style.hair_long", "avatar.style.hair_bun"}));
  EXPECT_EQ(
      titleKeys<AvatarBrowStyle>(),
      (Names{"avatar.style.brow_straight", "avatar.style.brow_arc", "avatar.style.brow_thick"}));
  EXPECT_EQ(titleKeys<AvatarNoseStyle>(),
            (Names{"avatar.style.nose_petite", "avatar.style.nose_round",
                   "avatar.style.nose_prominent"}));
  EXPECT_EQ(
      titleKeys<AvatarMouthStyle>(),
      (Names{"avatar.style.mouth_smile", "avatar.style.mouth_neutral", "avatar.style.mouth_full"}));
  // Skin colours use the pattern "avatar.skin.<raw>" rather than "avatar.style.<part>_<raw>", and
  // their keys are gathered into owned strings.
  std::vector<std::string> skinKeys;
  for (AvatarSkinColor skin : AvatarSkinColor::allCases()) {
    skinKeys.push_back(skin.titleKey());
  }
  EXPECT_EQ(skinKeys, (std::vector<std::string>{"avatar.skin.porcelain", "avatar.skin.fair",
                                                "avatar.skin.light", "avatar.skin.medium",
                                                "avatar.skin.brown", "avatar.skin.deep"}));
}

// Colours are compared exactly. For every backdrop rgb() is its lightColor(); darkColor() differs,
// pinned here for two cases.
TEST(AvatarOptions, Colours) {
  EXPECT_EQ(AvatarBackgroundColor(AvatarBackgroundColor::sunset).rgb(), (Rgb{0.98, 0.62, 0.35}));
  for (AvatarBackgroundColor backdrop : AvatarBackgroundColor::allCases()) {
    EXPECT_EQ(backdrop.rgb(), backdrop.lightColor()) << backdrop.rawValue();
  }
  EXPECT_EQ(AvatarBackgroundColor(AvatarBackgroundColor::dusk).darkColor(),
            (Rgb{0.13, 0.18, 0.32}));
  EXPECT_EQ(AvatarBackgroundColor(AvatarBackgroundColor::slate).darkColor(),
            (Rgb{0.26, 0.28, 0.32}));
  EXPECT_EQ(AvatarHairColor(AvatarHairColor::silver).rgb(), (Rgb{0.75, 0.75, 0.78}));
  EXPECT_EQ(AvatarHairColor(AvatarHairColor::black).rgb(), (Rgb{0.13, 0.11, 0.10}));
  EXPECT_EQ(AvatarEyeColor(AvatarEyeColor::violet).rgb(), (Rgb{0.40, 0.32, 0.55}));
  EXPECT_EQ(AvatarEyeColor(AvatarEyeColor::black).rgb(), (Rgb{0.07, 0.07, 0.08}));
  EXPECT_EQ(AvatarSkinColor(AvatarSkinColor::porcelain).rgb(), (Rgb{0.98, 0.89, 0.83}));
  EXPECT_EQ(AvatarSkinColor(AvatarSkinColor::deep).rgb(), (Rgb{0.38, 0.25, 0.17}));
}

// The two defaults differ in hair style and colour, brow, nose and mouth, and share black eyes,
// fair skin and the dusk backdrop.
TEST(AvatarCustomization, DefaultsPerCharacter) {
  const AvatarCustomization female = AvatarCustomization::defaults(AvatarCharacter::female);
  EXPECT_EQ(female, (AvatarCustomization{AvatarHairStyle::long_, AvatarHairColor::chestnut,
                                         AvatarBrowStyle::arc, AvatarEyeColor::black,
                                         AvatarNoseStyle::petite, AvatarMouthStyle::smile,
                                         AvatarSkinColor::fair, AvatarBackgroundColor::dusk}));
  const AvatarCustomization male = AvatarCustomization::defaults(AvatarCharacter::male);
  EXPECT_EQ(male, (AvatarCustomization{AvatarHairStyle::short_, AvatarHairColor::darkBrown,
                                       AvatarBrowStyle::straight, AvatarEyeColor::black,
                                       AvatarNoseStyle::round, AvatarMouthStyle::neutral,
                                       AvatarSkinColor::fair, AvatarBackgroundColor::dusk}));
  // A default-constructed look equals the male defaults, which is the fallback the decoding tests
  // below rely on.
  EXPECT_EQ(AvatarCustomization{}, male);
  EXPECT_NE(female, male);
}

// encode returns an optional; the output has no whitespace, writes members in field order, and
// decodes back to an equal look.
TEST(AvatarCustomization, EncodesCompactInFieldOrder) {
  const auto female = AvatarCustomization::defaults(AvatarCharacter::female).encode();
  ASSERT_TRUE(female);
  EXPECT_EQ(*female,
            R"({"hairStyle":"long","hairColor":"chestnut","browStyle":"arc","eyeColor":"black",)"
            R"("noseStyle":"petite","mouthStyle":"smile","skinColor":"fair",)"
            R"("backgroundColor":"dusk"})");
  EXPECT_EQ(AvatarCustomization::decode(*female),
            AvatarCustomization::defaults(AvatarCharacter::female));
}

TEST(AvatarCustomization, EveryOptionRoundTrips) {
  // Each field set in turn to each of its cases, the others at their defaults.
  std::vector<AvatarCustomization> looks;
  // Takes a pointer to a member, derives the option type from that member's type, and adds one
  // look per case with every other field at the female defaults.
  auto vary = [&looks](auto field) {
    using Option = std::remove_cvref_t<decltype(AvatarCustomization{}.*field)>;
    for (Option option : Option::allCases()) {
      AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);
      look.*field = option;
      looks.push_back(look);
    }
  };
  vary(&AvatarCustomization::hairStyle);
  vary(&AvatarCustomization::hairColor);
  vary(&AvatarCustomization::browStyle);
  vary(&AvatarCustomization::eyeColor);
  vary(&AvatarCustomization::noseStyle);
  vary(&AvatarCustomization::mouthStyle);
  vary(&AvatarCustomization::skinColor);
  vary(&AvatarCustomization::backgroundColor);
  // 38 looks in all, the sum of the case counts checked in CasesInDeclarationOrder; adding a case
  // to any option type changes both.
  ASSERT_EQ(looks.size(), 3u + 6 + 3 + 8 + 3 + 3 + 6 + 6);
  for (const AvatarCustomization& look : looks) {
    const auto json = look.encode();
    ASSERT_TRUE(json);
    EXPECT_EQ(AvatarCustomization::decode(*json), look) << *json;
  }
}

// Missing members, null members and unknown members such as "extra" leave the male default in
// place, so "{}" decodes to a default look.
TEST(AvatarCustomization, MissingOrNullMembersTakeTheMaleDefault) {
  AvatarCustomization longHair;
  longHair.hairStyle = AvatarHairStyle::long_;
  struct Case {
    const char* json;
    AvatarCustomization look;
  };
  const Case cases[] = {
      {"{}", AvatarCustomization{}},
      {R"({"hairStyle":"long"})", longHair},
      {R"({"hairStyle":"long","hairColor":null,"eyeColor":null,"extra":[1,2]})", longHair},
      // Member order does not matter.
      {R"({"backgroundColor":"dusk","skinColor":"fair","mouthStyle":"smile","noseStyle":"petite",)"
       R"("eyeColor":"black","browStyle":"arc","hairColor":"chestnut","hairStyle":"long"})",
       AvatarCustomization::defaults(AvatarCharacter::female)},
  };
  for (const Case& c : cases) EXPECT_EQ(AvatarCustomization::decode(c.json), c.look) << c.json;
}

// Each key except eyeColor is given six wrong values: an unknown word, an empty string, a number,
// a boolean, an array and an object; each must fail the whole decode.
TEST(AvatarCustomization, BadMemberOtherThanEyeColorFailsTheWholeLook) {
  for (const char* key : {"hairStyle", "hairColor", "browStyle", "noseStyle", "mouthStyle",
                          "skinColor", "backgroundColor"}) {
    for (const char* value : {R"("curly")", R"("")", "1", "true", R"(["long"])", "{}"}) {
      // For example key "skinColor" with value "1" gives {"hairStyle":"bun","skinColor":1}.
      const std::string json = std::string(R"({"hairStyle":"bun",")") + key + "\":" + value + "}";
      EXPECT_FALSE(AvatarCustomization::decode(json)) << json;
    }
  }
  // Text that is empty, not an object, a string, null, an unclosed object or not JSON also fails.
  for (const char* text : {"", "[]", "\"{}\"", "null", "{\"hairStyle\":\"long\"", "nope"}) {
    EXPECT_FALSE(AvatarCustomization::decode(text)) << text;
  }
}

// An eye colour never fails the decode: some colour words map to the nearest eye colour, and
// anything else, including wrong case, an empty string, a number, a boolean, an array or null,
// gives black.
TEST(AvatarCustomization, EyeColorNeverFailsAndMapsOldWords) {
  struct Case {
    const char* member;
    AvatarEyeColor eyeColor;
  };
  const Case cases[] = {
      {R"("brown")", AvatarEyeColor::darkBrown},
      {R"("chestnut")", AvatarEyeColor::darkBrown},
      {R"("blond")", AvatarEyeColor::amber},
      {R"("auburn")", AvatarEyeColor::hazel},
      {R"("silver")", AvatarEyeColor::gray},
      {R"("blue")", AvatarEyeColor::blue},
      {R"("green")", AvatarEyeColor::green},
      {R"("violet")", AvatarEyeColor::violet},
      {R"("hazel")", AvatarEyeColor::hazel},
      {R"("darkBrown")", AvatarEyeColor::darkBrown},
      {R"("gray")", AvatarEyeColor::gray},
      {R"("pink")", AvatarEyeColor::black},
      {R"("Blue")", AvatarEyeColor::black},
      {R"("")", AvatarEyeColor::black},
      {"7", AvatarEyeColor::black},
      {"true", AvatarEyeColor::black},
      {"[\"blue\"]", AvatarEyeColor::black},
      {"null", AvatarEyeColor::black},
  };
  for (const Case& c : cases) {
    // skinColor is checked too, to show the rest of the look is still read when the eye colour is
    // unusable.
    const std::string json = std::string(R"({"skinColor":"deep","eyeColor":)") + c.member + "}";
    const auto look = AvatarCustomization::decode(json);
    ASSERT_TRUE(look) << json;
    EXPECT_EQ(look->eyeColor, c.eyeColor) << json;
    EXPECT_EQ(look->skinColor, AvatarSkinColor::deep) << json;
  }
}

}  // namespace
}  // namespace orvanta
