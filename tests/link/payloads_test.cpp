/*
 * Checks the byte-level payload codecs: decoding audio level packets, splitting a video data
 * payload into its key-frame flag and access unit, reading an auth result, and encoding each
 * command's payload, including the avatar look as compact JSON and one command wrapped in a whole
 * wire frame. Each table case carries a name, so a failing expectation says which case broke.
 */
#include "link/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/wire.h"

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Layout as these cases show it: byte 0 is the level over 255, byte 1 a band count, then one byte
// per band. A band list shorter than its count yields no bands at all, and bytes beyond it are
// ignored. For example, "three bands" decodes 0x80 to 128/255, reads a count of 3, and turns 0x33
// (51) into 51/255 = 0.2.
TEST(AudioLevels, DecodesLevelAndWholeBandLists) {
  struct Case {
    const char* name;
    Bytes payload;
    float level;
    std::vector<float> bands;
  };
  const Case cases[] = {
      {"empty", {}, 0.0f, {}},
      {"level only", {0xFF}, 1.0f, {}},
      {"two bytes", {0x40, 0x01}, 64 / 255.0f, {}},
      {"three bands", {0x80, 0x03, 0x00, 0xFF, 0x33}, 128 / 255.0f, {0.0f, 1.0f, 0.2f}},
      {"cut-off bands", {0x80, 0x03, 0x00, 0xFF}, 128 / 255.0f, {}},
      {"zero bands", {0x10, 0x00, 0x20}, 16 / 255.0f, {}},
      {"extra bytes after the bands", {0x00, 0x01, 0x66, 0x99, 0x99}, 0.0f, {0.4f}},
  };
  for (const Case& c : cases) {
    const AudioLevels levels = AudioLevels::decode(c.payload);
    EXPECT_FLOAT_EQ(levels.level, c.level) << c.name;
    // ASSERT rather than EXPECT, so a wrong size stops the case before the loop indexes past the
    // decoded bands.
    ASSERT_EQ(levels.bands.size(), c.bands.size()) << c.name;
    for (std::size_t i = 0; i < c.bands.size(); ++i) {
      EXPECT_FLOAT_EQ(levels.bands[i], c.bands[i]) << c.name << " band " << i;
    }
  }
}

// 255 is the largest count one byte holds. A list filled to it decodes fully, and removing the
// last band drops the whole list rather than returning 254 bands.
TEST(AudioLevels, FullBandCount) {
  Bytes payload{0x00, 0xFF};
  for (int i = 0; i < 255; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  const AudioLevels levels = AudioLevels::decode(payload);
  ASSERT_EQ(levels.bands.size(), 255u);
  // Band i was pushed as byte i, so the last one, at index 254, is 254/255.
  EXPECT_FLOAT_EQ(levels.bands[254], 254 / 255.0f);
  payload.pop_back();
  EXPECT_TRUE(AudioLevels::decode(payload).bands.empty());
}

TEST(VideoDataPayload, SplitsKeyFlagFromAccessUnit) {
  const Bytes accessUnit{0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
  struct Case {
    std::uint8_t flag;
    bool keyFrame;
  };
  // Only flag 0x01 marks a key frame; 0x00, 0x02 and 0xFF all mean a non-key frame. In every case
  // the bytes after the flag come back unchanged as the access unit.
  for (Case c : {Case{0x01, true}, Case{0x02, false}, Case{0x00, false}, Case{0xFF, false}}) {
    Bytes payload{c.flag};
    payload.insert(payload.end(), accessUnit.begin(), accessUnit.end());
    const auto split = splitVideoData(payload);
    ASSERT_TRUE(split) << int{c.flag};
    EXPECT_EQ(split->keyFrame, c.keyFrame) << int{c.flag};
    EXPECT_EQ(Bytes(split->accessUnit.begin(), split->accessUnit.end()), accessUnit);
  }
  // An empty payload and a flag with nothing after it both fail; one byte after the flag is the
  // smallest payload accepted.
  EXPECT_FALSE(splitVideoData(Bytes{}));
  EXPECT_FALSE(splitVideoData(Bytes{0x01}));
  const auto smallest = splitVideoData(Bytes{0x01, 0x09});
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->accessUnit.size(), 1u);
}

// Only the first byte decides; trailing bytes are ignored, and an empty payload counts as a
// rejection.
TEST(AuthResult, OnlyFirstByteOneAccepts) {
  EXPECT_TRUE(authAccepted(Bytes{0x01}));
  EXPECT_TRUE(authAccepted(Bytes{0x01, 0x00}));
  EXPECT_FALSE(authAccepted(Bytes{0x02}));
  EXPECT_FALSE(authAccepted(Bytes{0x00, 0x01}));
  EXPECT_FALSE(authAccepted(Bytes{}));
}

TEST(CommandPayloads, BytesOfEachCommand) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes expected;
  };
  // The non-ASCII ID checks that device IDs and passwords go out as their raw UTF-8 bytes, with no
  // length prefix or terminator. An empty password gives an empty payload.
  const std::string deviceID = "com.cam:前置-1";
  // Single-choice commands encode as one byte, the choice's code. Switch-plus-choice commands
  // encode as two bytes: the on/off flag, then the choice.
  const Case cases[] = {
      {"quality s360", payload::cmdSetQuality(VideoQuality::s360), {0}},
      {"quality s3240", payload::cmdSetQuality(VideoQuality::s3240), {6}},
      {"aspect r16x9", payload::cmdSetAspect(StreamAspect::r16x9), {2}},
      {"aspect r1x1", payload::cmdSetAspect(StreamAspect::r1x1), {4}},
      {"audio phone8", payload::cmdSetAudioQuality(AudioQuality::phone8), {0}},
      {"audio vonr48", payload::cmdSetAudioQuality(AudioQuality::vonr48), {3}},
      {"blur on strong", payload::cmdSetFaceBlur(true, BlurStrength::strong), {0x01, 0x02}},
      {"blur off light", payload::cmdSetFaceBlur(false, BlurStrength::light), {0x00, 0x00}},
      {"blur on medium", payload::cmdSetFaceBlur(true, BlurStrength::medium), {0x01, 0x01}},
      {"voice off", payload::cmdSetVoiceStyle(VoiceStyle::off), {0}},
      {"voice deep", payload::cmdSetVoiceStyle(VoiceStyle::deep), {2}},
      {"voice alien", payload::cmdSetVoiceStyle(VoiceStyle::alien), {4}},
      {"avatar on female", payload::cmdSetAvatar(true, AvatarCharacter::female), {1, 1}},
      {"avatar off male", payload::cmdSetAvatar(false, AvatarCharacter::male), {0, 0}},
      {"muted", payload::cmdSetMuted(true), {1}},
      {"unmuted", payload::cmdSetMuted(false), {0}},
      {"mirrored", payload::cmdSetMirror(true), {1}},
      {"not mirrored", payload::cmdSetMirror(false), {0}},
      {"select device", payload::cmdSelectDevice(deviceID),
       Bytes(deviceID.begin(), deviceID.end())},
      {"password", payload::cmdAuthResponse("pässword"),
       Bytes{'p', 0xC3, 0xA4, 's', 's', 'w', 'o', 'r', 'd'}},
      {"empty password", payload::cmdAuthResponse(""), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.payload, c.expected) << c.name;
}

TEST(CommandPayloads, AvatarLookIsCompactJson) {
  const auto payload =
      payload::cmdSetAvatarCustomization(AvatarCustomization::defaults(AvatarCharacter::female));
  // The encoder returns an optional, so the test asserts on it before dereferencing.
  ASSERT_TRUE(payload);
  const std::string text(payload->begin(), payload->end());
  // Key order and the absence of whitespace are part of the expected bytes, so reordering the
  // fields changes the payload.
  EXPECT_EQ(text,
            R"({"hairStyle":"long","hairColor":"chestnut","browStyle":"arc","eyeColor":"black",)"
            R"("noseStyle":"petite","mouthStyle":"smile","skinColor":"fair",)"
            R"("backgroundColor":"dusk"})");
}

// The frame ends with the payload bytes 0x01 0x02, the same bytes cmdSetFaceBlur produced in the
// table above, placed unchanged after the header.
TEST(CommandPayloads, WholeFrameOfAFaceBlurCommand) {
  EXPECT_EQ(
      Wire::encode(MessageType::cmdSetFaceBlur,
                   payload::cmdSetFaceBlur(true, BlurStrength::strong)),
      (Bytes{'P', 'V', 'X', 'Q', 0x01, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}));
}

}  // namespace
}  // namespace orvanta
