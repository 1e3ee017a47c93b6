/*
 * Tests StreamState's JSON decoding, its derived enum accessors, device lookup, encoding and
 * equality. decode takes the whole text and yields an optional record: a text that is not exactly
 * one JSON object gives nothing, while inside an object each member of the wrong type or range is
 * dropped on its own and leaves that field at its default. The accessors map the raw stored
 * numbers and strings to enum cases with fixed fallbacks, so unknown values survive decoding
 * unchanged. encode writes members in one fixed order, and decoding its output gives back an equal
 * record.
 */
#include "link/stream_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvanta {
namespace {

// Records a failure if decoding was rejected, then returns a default record instead of an empty
// optional, so the caller's later expectations report plain mismatches.
StreamState decoded(const std::string& json) {
  const auto state = StreamState::decode(json);
  EXPECT_TRUE(state) << json;
  return state.value_or(StreamState{});
}

TEST(StreamStateDecode, EmptyObjectGivesDefaults) {
  const StreamState state = decoded("{}");
  EXPECT_EQ(state.quality, 0);
  EXPECT_EQ(state.aspect, 0);
  EXPECT_TRUE(state.aspectCaps.empty());
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(state.selectedDeviceID, "");
  EXPECT_EQ(state.deviceName, "");
  EXPECT_FALSE(state.avatarOn);
  EXPECT_FALSE(state.faceBlurOn);
  EXPECT_EQ(state.blurStrength, "medium");
  EXPECT_EQ(state.voiceStyle, "off");
  EXPECT_EQ(state.avatarCharacter, "male");
  EXPECT_FALSE(state.muted);
  EXPECT_EQ(state.audioQuality, 3);
  EXPECT_FALSE(state.mirrorOn);
  EXPECT_EQ(state.avatarCustomization, "");
  EXPECT_FALSE(state.videoPaused);
  // Comparing with a default-constructed record also covers any field the checks above leave out,
  // so decoding "{}" must reproduce the defaults exactly.
  EXPECT_EQ(state, StreamState{});
}

TEST(StreamStateDecode, NotAnObjectGivesNothing) {
  // Top-level arrays, strings, numbers and null are rejected along with malformed text, a trailing
  // comma, and any content after the object, whether a second object or a stray word.
  for (const char* text : {"", "[]", "[{}]", "\"{}\"", "42", "null", "not json", "{",
                           "{\"quality\":1,}", "{} {}", "{\"quality\":1} x"}) {
    EXPECT_FALSE(StreamState::decode(text)) << text;
  }
}

TEST(StreamStateDecode, MembersDecodeOneByOne) {
  // Each case: one member's JSON, and the check of the record decoded from it together with a
  // "deviceName" that must come through whatever the other member does.
  struct Case {
    std::string member;
    std::function<bool(const StreamState&)> check;
  };
  // Out-of-range or non-integral numbers fall back to the field's default instead of failing the
  // decode. quality takes 0 to 255, so 256, 300, -1 and 1.5 give 0, while 2.0 and 1e2 are integral
  // and give 2 and 100. Strings, booleans and null never become numbers, numbers and strings never
  // become booleans, and string fields keep unknown text such as "extreme" as it came.
  const Case cases[] = {
      {R"("quality": 4)", [](auto& s) { return s.quality == 4; }},
      {R"("quality": 255)", [](auto& s) { return s.quality == 255; }},
      {R"("quality": 256)", [](auto& s) { return s.quality == 0; }},
      {R"("quality": 300)", [](auto& s) { return s.quality == 0; }},
      {R"("quality": -1)", [](auto& s) { return s.quality == 0; }},
      {R"("quality": 1.5)", [](auto& s) { return s.quality == 0; }},
      {R"("quality": 2.0)", [](auto& s) { return s.quality == 2; }},
      {R"("quality": 1e2)", [](auto& s) { return s.quality == 100; }},
      {R"("quality": "3")", [](auto& s) { return s.quality == 0; }},
      {R"("quality": true)", [](auto& s) { return s.quality == 0; }},
      {R"("quality": null)", [](auto& s) { return s.quality == 0; }},
      {R"("aspect": 3)", [](auto& s) { return s.aspect == 3; }},
      {R"("aspect": 18446744073709551616)", [](auto& s) { return s.aspect == 0; }},
      {R"("audioQuality": 0)", [](auto& s) { return s.audioQuality == 0; }},
      {R"("audioQuality": -1)", [](auto& s) { return s.audioQuality == 3; }},
      {R"("audioQuality": 256)", [](auto& s) { return s.audioQuality == 3; }},
      {R"("aspectCaps": [1, 2, 65535])",
       [](auto& s) {
         // Each element must fit in 0 to 65535. One element that is out of range or of the wrong
         // type empties the whole list rather than dropping only that element, and a non-array
         // value also gives an empty list.
         return s.aspectCaps == std::vector<std::uint16_t>{1, 2, 65535};
       }},
      {R"("aspectCaps": [1, 65536])", [](auto& s) { return s.aspectCaps.empty(); }},
      {R"("aspectCaps": [1, -2])", [](auto& s) { return s.aspectCaps.empty(); }},
      {R"("aspectCaps": [1, "2"])", [](auto& s) { return s.aspectCaps.empty(); }},
      {R"("aspectCaps": [1, null])", [](auto& s) { return s.aspectCaps.empty(); }},
      {R"("aspectCaps": 7)", [](auto& s) { return s.aspectCaps.empty(); }},
      {R"("selectedDeviceID": "cam-2")", [](auto& s) { return s.selectedDeviceID == "cam-2"; }},
      {R"("selectedDeviceID": 2)", [](auto& s) { return s.selectedDeviceID.empty(); }},
      {R"("avatarOn": true)", [](auto& s) { return s.avatarOn; }},
      {R"("avatarOn": 1)", [](auto& s) { return !s.avatarOn; }},
      {R"("faceBlurOn": true)", [](auto& s) { return s.faceBlurOn; }},
      {R"("faceBlurOn": "true")", [](auto& s) { return !s.faceBlurOn; }},
      {R"("blurStrength": "strong")", [](auto& s) { return s.blurStrength == "strong"; }},
      {R"("blurStrength": null)", [](auto& s) { return s.blurStrength == "medium"; }},
      {R"("blurStrength": "extreme")", [](auto& s) { return s.blurStrength == "extreme"; }},
      {R"("voiceStyle": "alien")", [](auto& s) { return s.voiceStyle == "alien"; }},
      {R"("voiceStyle": 4)", [](auto& s) { return s.voiceStyle == "off"; }},
      {R"("avatarCharacter": "female")", [](auto& s) { return s.avatarCharacter == "female"; }},
      {R"("avatarCharacter": ["female"])", [](auto& s) { return s.avatarCharacter == "male"; }},
      {R"("muted": true)", [](auto& s) { return s.muted; }},
      {R"("muted": "yes")", [](auto& s) { return !s.muted; }},
      {R"("mirrorOn": true)", [](auto& s) { return s.mirrorOn; }},
      {R"("videoPaused": true)", [](auto& s) { return s.videoPaused; }},
      {R"("videoPaused": {})", [](auto& s) { return !s.videoPaused; }},
      {R"("avatarCustomization": "{\"hairStyle\":\"bun\"}")",
       [](auto& s) { return s.avatarCustomization == R"({"hairStyle":"bun"})"; }},
      {R"("avatarCustomization": {"hairStyle":"bun"})",
       [](auto& s) { return s.avatarCustomization.empty(); }},
      {R"("unknownMember": [1, 2, {"x": null}])", [](auto& s) { return s.quality == 0; }},
  };
  // Each member is tried both before and after deviceName, so a rejected value must neither stop
  // the members that follow from being read nor disturb those already read.
  for (const Case& c : cases) {
    for (const std::string& json : {"{" + c.member + R"(, "deviceName": "Pixel")" + "}",
                                    R"({"deviceName": "Pixel", )" + c.member + "}"}) {
      // decoded also flags a rejected text, so each case checks that one bad member never makes
      // the whole object fail.
      const StreamState state = decoded(json);
      EXPECT_TRUE(c.check(state)) << json;
      EXPECT_EQ(state.deviceName, "Pixel") << json;
    }
  }
}

TEST(StreamStateDecode, CamerasAreStrictAndTheArrayIsWhole) {
  const std::string front = R"({"id":"f","name":"Front Camera","position":"front"})";
  const std::string back = R"({"id":"b","name":"Back Camera","position":"back","zoom":2})";
  struct Case {
    std::string devices;
    std::size_t count;
  };
  // Each camera entry needs string id, name and position. A missing or non-string member, or a
  // null or string entry, discards the whole list, not just that entry. An extra member such as
  // zoom is accepted, an empty array gives no cameras, and a lone object in place of an array
  // gives none.
  const Case cases[] = {
      {"[" + front + "," + back + "]", 2},
      {R"([{"id":"f","name":"Front Camera"}])", 0},
      {"[" + front + R"(,{"id":"b","name":"Back Camera"}])", 0},
      {R"([{"id":"f","name":"Front Camera","position":1}])", 0},
      {R"([{"id":"f","name":null,"position":"front"}])", 0},
      {"[" + front + ",null]", 0},
      {"[" + front + ",\"b\"]", 0},
      {"[]", 0},
      {front, 0},
  };
  for (const Case& c : cases) {
    // quality comes before devices and must still read 1, showing that a rejected devices list
    // leaves the rest of the record decoded.
    const StreamState state = decoded(R"({"quality":1,"devices":)" + c.devices + "}");
    EXPECT_EQ(state.devices.size(), c.count) << c.devices;
    EXPECT_EQ(state.quality, 1) << c.devices;
  }
  const StreamState state = decoded(R"({"devices":[)" + front + "," + back + "]}");
  // Entries keep their input order and compare equal to three-member CameraInfo values, so the
  // extra zoom member leaves no trace in the comparison.
  EXPECT_EQ(state.devices[0], (CameraInfo{"f", "Front Camera", "front"}));
  EXPECT_EQ(state.devices[1], (CameraInfo{"b", "Back Camera", "back"}));
}

TEST(StreamStateDerived, RawValuesMapOntoKnownCases) {
  StreamState state;
  // The default raw values 0, 0 and 3 and the default strings map to s360, r4x3, vonr48, medium,
  // off and male.
  EXPECT_EQ(state.qualityValue(), VideoQuality::s360);
  EXPECT_EQ(state.aspectValue(), StreamAspect::r4x3);
  EXPECT_EQ(state.audioQualityValue(), AudioQuality::vonr48);
  EXPECT_EQ(state.blurStrengthValue(), BlurStrength::medium);
  EXPECT_EQ(state.voiceStyleValue(), VoiceStyle::off);
  EXPECT_EQ(state.avatarCharacterValue(), AvatarCharacter::male);

  state = decoded(R"({"quality":4,"aspect":3,"audioQuality":2,"blurStrength":"light",)"
                  R"("voiceStyle":"chipmunk","avatarCharacter":"female"})");
  // Traced: quality 4 gives s1620, aspect 3 gives r9x16 and audioQuality 2 gives volte32.
  EXPECT_EQ(state.qualityValue(), VideoQuality::s1620);
  EXPECT_EQ(state.aspectValue(), StreamAspect::r9x16);
  EXPECT_EQ(state.audioQualityValue(), AudioQuality::volte32);
  EXPECT_EQ(state.blurStrengthValue(), BlurStrength::light);
  EXPECT_EQ(state.voiceStyleValue(), VoiceStyle::chipmunk);
  EXPECT_EQ(state.avatarCharacterValue(), AvatarCharacter::female);

  // Raw values that name no case are kept as they came and read as the fallbacks.
  state = decoded(R"({"quality":9,"aspect":5,"audioQuality":4,"blurStrength":"extreme",)"
                  R"("voiceStyle":"Deep","avatarCharacter":"robot"})");
  // The raw field keeps the received 9 while the accessor returns the fallback, so the decoded
  // record differs from one built from the fallback case.
  EXPECT_EQ(state.quality, 9);
  EXPECT_EQ(state.qualityValue(), VideoQuality::s360);
  EXPECT_EQ(state.aspect, 5);
  EXPECT_EQ(state.aspectValue(), StreamAspect::r4x3);
  EXPECT_EQ(state.audioQuality, 4);
  EXPECT_EQ(state.audioQualityValue(), AudioQuality::vonr48);
  EXPECT_EQ(state.blurStrength, "extreme");
  EXPECT_EQ(state.blurStrengthValue(), BlurStrength::medium);
  EXPECT_EQ(state.voiceStyleValue(), VoiceStyle::off);
  EXPECT_EQ(state.avatarCharacterValue(), AvatarCharacter::male);
}

TEST(StreamStateDerived, SelectedDeviceIsTheFirstWithTheId) {
  StreamState state;
  state.devices = {{"a", "Wide", "back"}, {"x", "First X", "front"}, {"x", "Second X", "back"}};
  state.selectedDeviceID = "x";
  // Two devices share the id "x"; the lookup returns the first in list order, which is "First X".
  ASSERT_TRUE(state.selectedDevice());
  EXPECT_EQ(state.selectedDevice()->name, "First X");
  state.selectedDeviceID = "missing";
  EXPECT_FALSE(state.selectedDevice());
  state.devices.clear();
  state.selectedDeviceID = "";
  // An id that names no device and an empty list with an empty id both give an empty result.
  EXPECT_FALSE(state.selectedDevice());
}

// Every field except videoPaused differs from its default, and the strings hold an escaped quote,
// a non-ASCII character and embedded JSON, so encoding must escape them and decoding must restore
// them. aspectCaps has duplicates in descending order to show the list is kept exactly as given.
StreamState fullState() {
  return StreamState{
      .quality = 2,
      .aspect = 1,
      .aspectCaps = {3, 3, 2, 2, 1},
      .devices = {{"f", "Front \"TrueDepth\"", "front"}, {"b", "Back", "back"}},
      .selectedDeviceID = "f",
      .deviceName = "Alex's phone ✓",
      .avatarOn = true,
      .faceBlurOn = true,
      .blurStrength = "strong",
      .voiceStyle = "alien",
      .avatarCharacter = "female",
      .muted = true,
      .audioQuality = 1,
      .mirrorOn = true,
      .avatarCustomization = R"({"hairStyle":"bun"})",
  };
}

TEST(StreamStateEncode, FieldOrderAndRoundTrip) {
  const StreamState state = fullState();
  EXPECT_FALSE(state.videoPaused);
  EXPECT_EQ(state.encode(),
            R"({"quality":2,"aspect":1,"aspectCaps":[3,3,2,2,1],"devices":[)"
            R"({"id":"f","name":"Front \"TrueDepth\"","position":"front"},)"
            R"({"id":"b","name":"Back","position":"back"}],"selectedDeviceID":"f",)"
            R"("deviceName":"Alex's phone ✓","avatarOn":true,"faceBlurOn":true,)"
            R"("blurStrength":"strong","voiceStyle":"alien","avatarCharacter":"female",)"
            R"("muted":true,"audioQuality":1,"mirrorOn":true,)"
            R"("avatarCustomization":"{\"hairStyle\":\"bun\"}","videoPaused":false})");
  // Both the full record and the default record come back unchanged after encode then decode.
  EXPECT_EQ(StreamState::decode(state.encode()), state);
  EXPECT_EQ(StreamState::decode(StreamState{}.encode()), StreamState{});
}

TEST(StreamStateEquality, EveryFieldCounts) {
  const StreamState base = fullState();
  // Each change touches a different kind of field, including members of a nested camera entry, so
  // equality must compare lists element by element and every field.
  const std::function<void(StreamState&)> changes[] = {
      [](StreamState& s) { s.quality = 3; },
      [](StreamState& s) { s.aspectCaps.pop_back(); },
      [](StreamState& s) { s.devices[1].position = "front"; },
      [](StreamState& s) { s.devices[0].id = "g"; },
      [](StreamState& s) { s.selectedDeviceID = "b"; },
      [](StreamState& s) { s.voiceStyle = "deep"; },
      [](StreamState& s) { s.muted = false; },
      [](StreamState& s) { s.avatarCustomization.clear(); },
      [](StreamState& s) { s.videoPaused = true; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    StreamState changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "change " << i;
  }
  // fullState must build the same record on every call, and editing the copies above must never
  // reach base.
  EXPECT_EQ(fullState(), base);
}

}  // namespace
}  // namespace orvanta
