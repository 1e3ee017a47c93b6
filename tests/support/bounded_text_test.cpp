// Outside text cut to what the window and the logs show: whole characters with their marks, a
// handful of marks each, an ellipsis when anything was left out, and nothing changed otherwise.
#include "support/bounded_text.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/repeated_text.h"

using namespace orvanta;

namespace {

using test::repeated;

const std::string kAcute = "\u0301";  // a combining mark
const std::string kEllipsis = "\u2026";
const std::string kFamily =
    "\U0001F468\U0001F3FD\u200D\U0001F469\U0001F3FD\u200D\U0001F467\U0001F3FD\u200D\U0001F466"
    "\U0001F3FD";

struct Case {
  const char* what;
  std::string text;
  std::size_t maxCharacters;
  std::string bounded;
};

TEST(BoundedText, KeepsWholeCharactersAndSaysWhenItLeftSomethingOut) {
  // Exactly 200 characters, the limit most cases below use.
  const std::string letters = repeated("abcdefghij", 20);  // 200 characters
  // "marks beyond the handful": 11 accents with 10 allowed keeps 10, keeps "bc", and adds the
  // ellipsis because one mark was dropped. "heavily marked": 3 code points per character under a
  // cap of 2 × 200 = 400 keeps 133 characters (399 points), since a 134th would need 402. Each
  // byte of an invalid sequence becomes its own replacement character: six before z, two for the
  // cut-short end.
  const Case cases[] = {
      {"empty", "", 200, ""},
      {"an ordinary name", "Alice's Phone", 200, "Alice's Phone"},
      {"as many characters as allowed", letters, 200, letters},
      {"one more", letters + "k", 200, letters + kEllipsis},
      {"a long ASCII name", repeated("W", 200'000), 200, repeated("W", 200) + kEllipsis},
      {"one letter and 100,000 accents", "e" + repeated(kAcute, 100'000), 200,
       "e" + repeated(kAcute, kMarksPerCharacter) + kEllipsis},
      {"marks beyond the handful, then more letters", "a" + repeated(kAcute, 11) + "bc", 200,
       "a" + repeated(kAcute, 10) + "bc" + kEllipsis},
      {"heavily marked letters stop at twice as many code points as characters",
       repeated("e" + kAcute + kAcute, 200), 200, repeated("e" + kAcute + kAcute, 133) + kEllipsis},
      {"the code points run out where a character ends",
       repeated("e" + kAcute + kAcute + kAcute, 100) + "xyz", 200,
       repeated("e" + kAcute + kAcute + kAcute, 100) + kEllipsis},
      {"a family with skin tones is one character (ten code points joined to the first)",
       repeated("a", 199) + kFamily + "z", 200, repeated("a", 199) + kFamily + kEllipsis},
      {"letters with several marks each stay whole", "Vie\u0323\u0302t e\u0301\u0300", 200,
       "Vie\u0323\u0302t e\u0301\u0300"},
      {"the cut comes after a letter's marks", "abc\u0301\u0302d", 3,
       "abc\u0301\u0302" + kEllipsis},
      {"a spacing mark stays with its letter (Devanagari)", "\u0915\u093E\u0916", 1,
       "\u0915\u093E" + kEllipsis},
      {"a flag is two indicators, never split", "x\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2,
       "x\U0001F1E9\U0001F1EA" + kEllipsis},
      {"a joined emoji is one character", "a\U0001F469\u200D\U0001F467b", 2,
       "a\U0001F469\u200D\U0001F467" + kEllipsis},
      {"a skin tone stays with its emoji", "\U0001F44D\U0001F3FDz", 1,
       "\U0001F44D\U0001F3FD" + kEllipsis},
      {"marks with no letter before them are a character", kAcute + kAcute + "x", 1,
       kAcute + kAcute + kEllipsis},
      {"bytes that are not UTF-8 (stray, overlong, surrogate, cut short)",
       "a\xFF\xC0\xAF\xED\xA0\x80z\xE2\x82", 200,
       "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD"},
      {"the largest code point passes", "\U0010FFFF", 200, "\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(boundedText(c.text, c.maxCharacters), c.bounded);
  }
}

TEST(BoundedText, WhateverTheTextWhatComesBackIsBounded) {
  // Every code point at its longest, four bytes.
  const std::size_t most = kShownTextCodePoints * 4 + kEllipsis.size();
  const std::string texts[] = {
      repeated("\U0001F600" + repeated("\u20DD", 50), 1'000),  // enclosing marks
      repeated("\u200D", 100'000),                             // joiners only
      repeated("\U0001F1E6", 100'001),                         // indicators
      repeated("\xFF", 300'000),                               // not UTF-8 at all
      "e" + repeated(kAcute, 100'000) + repeated("x", 100'000),
  };
  for (const std::string& text : texts) {
    const std::string bounded = boundedText(text);
    EXPECT_LE(bounded.size(), most);
    EXPECT_TRUE(bounded.ends_with(kEllipsis));
    // Bounding what was kept gives it back unchanged, so the kept part already lies within every
    // bound.
    EXPECT_EQ(boundedText(bounded.substr(0, bounded.size() - kEllipsis.size())),
              bounded.substr(0, bounded.size() - kEllipsis.size()))
        << "what was kept is within the bounds";
  }
}

TEST(BoundedText, CombiningMarksAreTheUnicodeMarksJoinersAndModifiers) {
  // The first and last values of several ranges. The list below holds their neighbours just
  // outside, such as 0x02FF and 0x0370 around 0x0300–0x036F, 0x1F3FA below 0x1F3FB, and 0xE01F0
  // above 0xE01EF.
  for (char32_t c : {0x0300, 0x036F, 0x0483, 0x0903, 0x093F, 0x20DD, 0x200C, 0x200D, 0xFE0F,
                     0x1F3FB, 0x1F3FF, 0xE0100, 0xE01EF}) {
    EXPECT_TRUE(isCombiningMark(c)) << std::hex << std::uint32_t(c);
  }
  for (char32_t c : {0x0000, 0x0041, 0x00E9, 0x02FF, 0x0370, 0x0915, 0x200B, 0x200E, 0x1F3FA,
                     0x1F600, 0xE01F0, 0x10FFFF}) {
    EXPECT_FALSE(isCombiningMark(c)) << std::hex << std::uint32_t(c);
  }
}

}  // namespace
