// The limits on JSON from the phone: the depth scan against strings, escapes and stray
// brackets, and both decoders (the phone's state and the avatar look) at and beyond the limits.
#include "link/json_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/avatar.h"
#include "link/stream_state.h"

namespace orvanta {
namespace {

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `text` followed by blanks up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST(JsonLimits, TheScanCountsOnlyContainersOutsideStrings) {
  const std::size_t limit = JsonLimits::maxDepth;
  struct Case {
    std::string text;
    JsonLimitBreach breach;
  };
  const Case cases[] = {
      {"", JsonLimitBreach::none},
      {nested(limit), JsonLimitBreach::none},
      {nested(limit + 1), JsonLimitBreach::depth},
      {std::string(limit + 1, '['), JsonLimitBreach::depth},  // never closed
      {std::string(limit / 2, '{') + std::string(limit / 2 + 1, '['), JsonLimitBreach::depth},
      // Brackets in strings are text, also after an escaped quote...
      {"[\"" + std::string(1000, '[') + "\"]", JsonLimitBreach::none},
      {"[\"\\\"" + std::string(1000, '[') + "\"]", JsonLimitBreach::none},
      // ...but an escaped backslash ends the escape, so the string ends at the next quote.
      {"[\"\\\\\"," + nested(limit) + "]", JsonLimitBreach::depth},
      // Closing brackets that close nothing do not buy depth.
      {std::string(100, ']') + nested(limit + 1), JsonLimitBreach::depth},
      {padded("{}", JsonLimits::maxBytes), JsonLimitBreach::none},
      {padded("{}", JsonLimits::maxBytes + 1), JsonLimitBreach::size},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkJsonLimits(c.text), c.breach) << c.text.substr(0, 80);
  }
}

TEST(JsonLimits, BothDecodersTakeTextsAtTheLimitsAndNothingBeyond) {
  struct Decoder {
    const char* name;
    std::string member;  // a member the decoder reads, to see that the text was taken
    std::function<bool(const std::string&)> decodes;
  };
  const Decoder decoders[] = {
      {"StreamState", R"("deviceName":"Desk")",
       [](const std::string& text) {
         auto state = StreamState::decode(text);
         return state && state->deviceName == "Desk";
       }},
      {"AvatarCustomization", R"("hairStyle":"bun")",
       [](const std::string& text) {
         auto look = AvatarCustomization::decode(text);
         return look && look->hairStyle == AvatarHairStyle::bun;
       }},
  };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    // The object itself is one level: an unknown member may nest the rest.
    const std::size_t inner = JsonLimits::maxDepth - 1;
    EXPECT_TRUE(d.decodes("{" + d.member + R"(,"extra":)" + nested(inner) + "}"));
    EXPECT_FALSE(d.decodes("{" + d.member + R"(,"extra":)" + nested(inner + 1) + "}"));
    EXPECT_TRUE(d.decodes(padded("{" + d.member + "}", JsonLimits::maxBytes)));
    EXPECT_FALSE(d.decodes(padded("{" + d.member + "}", JsonLimits::maxBytes + 1)));
    // The text that took the parser seconds and more than a gigabyte.
    EXPECT_FALSE(d.decodes(std::string(16 * 1024 * 1024, '[')));
    EXPECT_FALSE(d.decodes(std::string(JsonLimits::maxBytes, '[')));
  }
}

}  // namespace
}  // namespace orvanta
