// The phone peer's own parts: its framing against the golden bytes, the state and the commands,
// the command line, the frame stamp, the tone, and real H.264 whose pictures carry their stamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "link/stream_state.h"
#include "link/wire.h"
#include "phone/audio_source.h"
#include "phone/frame_stamp.h"
#include "phone/phone_options.h"
#include "phone/phone_state.h"
#include "phone/phone_wire.h"
#include "phone/video_encoder.h"
#include "test_support/h264_reader.h"

namespace orvanta::phone {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- framing -------------------------------------------------------------------------------

TEST(PhoneWireTest, FramesMatchTheGoldenBytes) {
  // With an empty payload the frame is a bare twelve-byte header, and its last four bytes, the
  // payload length, are all zero.
  EXPECT_EQ(encodeFrame(code::cmdSwitchCamera, {}),
            (Bytes{'P', 'V', 'X', 'Q', 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Byte 5 carries the message code, so it reads 0x20 here where the switch-camera frame above has
  // 0x10.
  EXPECT_EQ(encodeFrame(code::cmdAuthResponse, Bytes{'x'})[5], 0x20);
  // A length of 52966 is 0xCEE6, written big-endian into bytes 8 to 11 as 00 00 CE E6.
  auto header = encodeHeader(code::videoData, 52966);
  EXPECT_EQ(Bytes(header.begin() + 8, header.end()), (Bytes{0x00, 0x00, 0xCE, 0xE6}));
  // The app's own encoder agrees on every message.
  Bytes payload{1, 2, 3};
  // This loop tries every byte value. messageTypeFromRaw and messageName must agree on which codes
  // exist, and for each code both know, the phone's encodeFrame must give the same bytes as
  // Wire::encode.
  for (int c = 0; c < 256; ++c) {
    auto type = messageTypeFromRaw(static_cast<std::uint8_t>(c));
    ASSERT_EQ(type.has_value(), messageName(static_cast<std::uint8_t>(c)).has_value()) << c;
    if (type) {
      EXPECT_EQ(encodeFrame(static_cast<std::uint8_t>(c), payload), Wire::encode(*type, payload));
    }
  }
}

TEST(PhoneWireTest, TheReaderCutsMessagesAndRefusesABrokenStream) {
  Bytes stream = encodeFrame(code::cmdSetMuted, Bytes{1});
  auto second = encodeFrame(code::cmdSelectDevice, Bytes{'f', 'r', 'o', 'n', 't'});
  stream.insert(stream.end(), second.begin(), second.end());
  MessageReader reader;
  std::vector<Message> got;
  // Calling next() after every single byte makes the reader keep partial headers and payloads
  // across feeds, so both messages must come out of pieces split at every possible point.
  for (std::uint8_t b : stream) {  // one byte at a time
    ASSERT_TRUE(reader.feed({&b, 1}));
    while (auto m = reader.next()) got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, code::cmdSetMuted);
  EXPECT_EQ(got[1].payload, (Bytes{'f', 'r', 'o', 'n', 't'}));

  struct Case {
    Bytes bytes;
    const char* what;
  };
  // The declared length of (1 << 20) + 1 = 1048577 must be refused from the header alone, with no
  // payload bytes sent. A first byte of 'X' breaks the magic on an otherwise well-formed header.
  const Case broken[] = {
      {encodeHeader(code::cmdSetAvatarCustomization, (1 << 20) + 1), "too long"},
      {Bytes{'X', 'V', 'X', 'Q', 1, 16, 0, 0, 0, 0, 0, 0}, "no magic"},
  };
  // Each case uses a fresh reader. Once a stream is refused the reader yields nothing, reports
  // broken and rejects any further bytes, so it cannot resync in the middle of a stream.
  for (const auto& c : broken) {
    MessageReader r;
    r.feed(c.bytes);
    EXPECT_FALSE(r.next()) << c.what;
    EXPECT_TRUE(r.broken()) << c.what;
    EXPECT_FALSE(r.feed(Bytes{1})) << c.what;
  }
}

// ---- state and commands --------------------------------------------------------------------

TEST(PhoneStateTest, PictureSizesFollowTheAspectRule) {
  struct Case {
    std::uint8_t aspect;
    int shortEdge;
    PictureSize size;
  };
  // Read from the rows: aspect 2 gives 1280x720 and 3 its portrait twin, 0 gives 960x720 and 1 its
  // portrait twin, and 4 is square. The short edge is kept as given even when odd, while the long
  // edge comes out even in every row. For example, aspect 2 with edge 10 gives 10*16/9 ≈ 17.8,
  // shown as 18, and square 1 gives 2.
  const Case cases[] = {
      {2, 720, {1280, 720}}, {3, 720, {720, 1280}}, {0, 720, {960, 720}}, {1, 720, {720, 960}},
      {4, 720, {720, 720}},  {2, 360, {640, 360}},  {0, 360, {480, 360}}, {0, 540, {720, 540}},
      {2, 540, {960, 540}},  {4, 1, {2, 1}},        {4, 7, {8, 7}},       {2, 27, {48, 27}},
      {2, 10, {18, 10}},     {2, 3, {6, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pictureSize(c.aspect, c.shortEdge), c.size) << int(c.aspect) << " " << c.shortEdge;
  }
  // Aspect code 5 lies beyond the five codes in the table and yields an empty result.
  EXPECT_FALSE(pictureSize(5, 360));
}

// The phone's JSON is checked through the app's own StreamState decoder, so both sides must agree
// on member names and on the defaults read back below.
TEST(PhoneStateTest, ItsJsonDecodesAsTheAppsRecordWithEveryMember) {
  PhoneState state;
  state.deviceName = "Desk \"Phone\"";
  state.avatarCustomization = R"({"hairStyle":"bun"})";
  state.muted = true;
  std::string json = state.toJson();
  auto parsed = nlohmann::json::parse(json);
  // 16 counts every top-level member, so a member added to or dropped from toJson fails here.
  EXPECT_EQ(parsed.size(), 16u);
  auto decoded = StreamState::decode(json);
  ASSERT_TRUE(decoded);
  // The embedded quotes must survive escaping and come back as written.
  EXPECT_EQ(decoded->deviceName, "Desk \"Phone\"");
  EXPECT_EQ(decoded->aspect, 2);
  EXPECT_EQ(decoded->aspectCaps.size(), 5u);
  ASSERT_EQ(decoded->devices.size(), 3u);
  EXPECT_EQ(decoded->devices[1].position, "front");
  EXPECT_EQ(decoded->selectedDeviceID, "back.wide");
  EXPECT_TRUE(decoded->muted);
  // The customization JSON comes back as the same text it was set to.
  EXPECT_EQ(decoded->avatarCustomization, R"({"hairStyle":"bun"})");
}

// Each case starts from a default PhoneState, so a rejected command is shown by its predicate
// still matching a default: back.wide selected, quality 0, voice style off, face blur, mirror and
// avatar off, and customization empty.
TEST(PhoneStateTest, CommandsChangeTheStateTheyName) {
  struct Case {
    std::uint8_t code;
    Bytes payload;
    bool accepted;
    std::function<bool(const PhoneState&)> holds;
    bool resized = false;
    bool audio = false;
  };
  const Case cases[] = {
      {code::cmdSwitchCamera, {}, true, [](auto& s) { return s.selectedDeviceID == "front"; }},
      {code::cmdSelectDevice,
       {'b', 'a', 'c', 'k', '.', 'u', 'l', 't', 'r', 'a', 'w', 'i', 'd', 'e'},
       true,
       [](auto& s) { return s.selectedDeviceID == "back.ultrawide"; }},
      {code::cmdSelectDevice,
       {'n', 'o', 'n', 'e'},
       false,
       [](auto& s) { return s.selectedDeviceID == "back.wide"; }},
      {code::cmdSetQuality,
       {3},
       true,
       [](auto& s) {
         // Quality 3 with the default aspect 2 gives 1920x1080, and the command reports a video
         // resize.
         return s.quality == 3 && s.pictureSize() == PictureSize{1920, 1080};
       },
       true},
      {code::cmdSetQuality, {7}, false, [](auto& s) { return s.quality == 0; }},
      {code::cmdSetAspect,
       {3},
       true,
       [](auto& s) {
         // Aspect 3 at the default quality gives 360x640. The next case sets aspect 2, which is
         // already in force, and is accepted without a resize.
         return s.pictureSize() == PictureSize{360, 640};
       },
       true},
      {code::cmdSetAspect, {2}, true, [](auto& s) { return s.aspect == 2; }, false},
      {code::cmdSetFaceBlur,
       {1, 2},
       true,
       [](auto& s) { return s.faceBlurOn && s.blurStrength == "strong"; }},
      {code::cmdSetFaceBlur, {1}, false, [](auto& s) { return !s.faceBlurOn; }},
      {code::cmdSetVoiceStyle, {4}, true, [](auto& s) { return s.voiceStyle == "alien"; }},
      {code::cmdSetVoiceStyle, {3}, false, [](auto& s) { return s.voiceStyle == "off"; }},
      {code::cmdSetAvatar,
       {1, 1},
       true,
       [](auto& s) { return s.avatarOn && s.avatarCharacter == "female"; }},
      {code::cmdSetAvatarCustomization,
       {'{', '}'},
       true,
       [](auto& s) { return s.avatarCustomization == "{}"; }},
      {code::cmdSetAvatarCustomization,
       {'[', ']'},
       false,
       [](auto& s) { return s.avatarCustomization.empty(); }},
      {code::cmdSetMuted, {1}, true, [](auto& s) { return s.muted; }},
      {code::cmdSetMirror, {1}, true, [](auto& s) { return s.mirrorOn; }},
      {code::cmdSetMirror, {2}, false, [](auto& s) { return !s.mirrorOn; }},
      {code::cmdSetAudioQuality,
       {1},
       true,
       [](auto& s) { return s.audioRate() == 16000; },
       false,
       true},
  };
  // Every case must be a known command. Its acceptance, its resulting state and both effect flags
  // must all match the row.
  for (const auto& c : cases) {
    PhoneState state;
    CommandEffect effect = applyCommand(state, c.code, c.payload);
    SCOPED_TRACE(std::string(*messageName(c.code)));
    EXPECT_TRUE(effect.known);
    EXPECT_EQ(effect.accepted, c.accepted);
    EXPECT_TRUE(c.holds(state));
    EXPECT_EQ(effect.videoResized, c.resized);
    EXPECT_EQ(effect.audioChanged, c.audio);
  }
  PhoneState state;
  // hello, stop and centre stage are named codes that applyCommand does not handle. They report
  // known as false, as does the unnamed 99.
  for (std::uint8_t c : {code::hello, code::cmdStop, code::cmdSetCenterStage, std::uint8_t{99}}) {
    EXPECT_FALSE(applyCommand(state, c, {}).known);
  }
  // Switching twice comes back to a back camera.
  applyCommand(state, code::cmdSwitchCamera, {});
  applyCommand(state, code::cmdSwitchCamera, {});
  // From the default back camera, one switch goes to front and the second comes back to back.
  EXPECT_EQ(state.selectedCamera()->position, "back");
}

TEST(PhoneOptionsTest, TheCommandLineIsCheckedWhole) {
  // A full valid command line. Port 0 is accepted, and "::1" shows that --listen takes an IPv6
  // literal.
  auto ok = parseOptions({"--port", "0", "--no-mdns", "--auth", "manual", "--password", "pw",
                          "--audio-format", "f32planar", "--channels", "2", "--fault",
                          "stall-mid-frame", "--listen", "::1", "--size", "1280x720"});
  ASSERT_TRUE(ok.options) << ok.error;
  EXPECT_EQ(ok.options->port, 0);
  EXPECT_FALSE(ok.options->mdns);
  EXPECT_FALSE(ok.options->autoAuth);
  EXPECT_EQ(ok.options->sampleLayout, SampleLayout::f32planar);
  EXPECT_EQ(ok.options->fault, Fault::stallMidFrame);
  // --fault-bytes was not given, so faultBytes stays empty for stall-mid-frame.
  EXPECT_FALSE(ok.options->faultBytes);
  for (auto [name, fault] :
       {std::pair{"json-bomb", Fault::jsonBomb},
        std::pair{"challenge-flood", Fault::challengeFlood},
        std::pair{"frame-flood", Fault::frameFlood}, std::pair{"no-state", Fault::noState}}) {
    // Each of these four faults is paired with --fault-bytes, and the count comes back unchanged.
    auto flood = parseOptions({"--fault", name, "--fault-bytes", "4096"});
    ASSERT_TRUE(flood.options) << flood.error;
    EXPECT_EQ(flood.options->fault, fault);
    EXPECT_EQ(flood.options->faultBytes, 4096u);
  }
  EXPECT_EQ(ok.options->size, (PictureSize{1280, 720}));
  // With no arguments at all, parsing still succeeds, and size stays unset.
  EXPECT_FALSE(parseOptions({}).options->size);
  // Each line is refused whole. It may have a port above 65535, a flag missing its value, an
  // unknown flag, a host name for --listen, out-of-range quality, fps, duration, channels or fault
  // bytes, or a malformed size. 67108865 is 2^26 + 1, and 1281x720 is refused where 1280x720
  // passes.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                               {"--port"},
                                                               {"--bogus"},
                                                               {"--listen", "example.com"},
                                                               {"--quality", "7"},
                                                               {"--fps", "0"},
                                                               {"--auth", "sometimes"},
                                                               {"--duration", "-1"},
                                                               {"--fault", "nothing"},
                                                               {"--fault-bytes", "0"},
                                                               {"--fault-bytes", "67108865"},
                                                               {"--channels", "3"},
                                                               {"--size", "1280"},
                                                               {"--size", "1281x720"},
                                                               {"--size", "0x720"},
                                                               {"--size", "1280x720x2"},
                                                               {"--size", "9000x720"}}) {
    // Only the absence of options is checked here, not the error text.
    EXPECT_FALSE(parseOptions(bad).options) << bad[0];
  }
  // The help text must document --events with its FILE argument.
  EXPECT_NE(helpText().find("--events FILE"), std::string::npos);
}

// ---- the stamp -----------------------------------------------------------------------------

TEST(FrameStampTest, AStampReadsBackFromLumaAndBgraAndRejectsDamage) {
  const int w = 480;
  const int h = 360;
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h, 90);
  FrameStamp stamp{0xDEADBEEF, 0x0123456789ABCDEFull};
  // The stamp is painted over flat grey 90 with the stride equal to the width, and it must read
  // back bit for bit.
  paintStamp(stamp, luma.data(), w, w, h);
  EXPECT_EQ(readStamp(luma.data(), w, w, h), stamp);

  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < luma.size(); ++i) {
    // Limited-range luma, with 16 as black and 235 as white, is stretched to full range. The
    // background 90 becomes (90-16)*255/219 = 18870/219 = 86 by integer division, so readStampBgra
    // must cope with full-range grey.
    int full = std::clamp((luma[i] - 16) * 255 / 219, 0, 255);
    bgra[4 * i] = bgra[4 * i + 1] = bgra[4 * i + 2] = static_cast<std::uint8_t>(full);
    bgra[4 * i + 3] = 255;
  }
  EXPECT_EQ(readStampBgra(bgra.data(), w * 4, w, h), stamp);
  // The reading with centres set must give the same stamp from the same picture.
  EXPECT_EQ(readStampBgra(bgra.data(), w * 4, w, h, /*centres=*/true), stamp);

  // Flip one data cell: the check sum catches it.
  int c = stampCellSize(w);
  // Every byte of cell 10, counted from 0 in the top row of cells, is inverted. One damaged cell
  // must be enough to reject the stamp.
  for (int y = 0; y < c; ++y) {
    for (int x = 10 * c; x < 11 * c; ++x) luma[static_cast<std::size_t>(y) * w + x] ^= 0xFF;
  }
  EXPECT_FALSE(readStamp(luma.data(), w, w, h));
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(w) * h, 128);
  // A flat picture with no stamp painted on it must not read as one.
  EXPECT_FALSE(readStamp(plain.data(), w, w, h));
}

// ---- the tone ------------------------------------------------------------------------------

TEST(ToneTest, EveryLayoutCarriesTheSameTone) {
  struct Case {
    SampleLayout layout;
    int channels;
    Bytes config;
  };
  // The first four config bytes are 48000 big-endian (0xBB80), followed by the channel count and
  // 16 or 32 bits per sample. The last two bytes differ only between the layouts.
  const Case cases[] = {
      {SampleLayout::s16, 1, {0x00, 0x00, 0xBB, 0x80, 1, 16, 0, 0}},
      {SampleLayout::f32, 2, {0x00, 0x00, 0xBB, 0x80, 2, 32, 1, 0}},
      {SampleLayout::f32planar, 2, {0x00, 0x00, 0xBB, 0x80, 2, 32, 1, 1}},
  };
  for (const auto& c : cases) {
    AudioFormat format{48000, c.channels, c.layout};
    EXPECT_EQ(audioConfigPayload(format), c.config);
    ToneSource tone(500);  // 96 samples a cycle at 48 kHz: a chunk holds 10 whole cycles
    auto chunk = tone.next(format, 960, 1.0, false);
    ASSERT_EQ(chunk.size(), static_cast<std::size_t>(960 * format.bytesPerFrame()));
    // s16 and f32 interleave channels frame by frame, and s16 is scaled by 32767. f32planar stores
    // all 960 frames of channel 0 before channel 1, so its offset is channel * 960 + frame.
    auto sample = [&](int frame, int channel) -> double {
      if (c.layout == SampleLayout::s16) {
        std::int16_t v;
        std::memcpy(&v, &chunk[(frame * c.channels + channel) * 2], 2);
        return v / 32767.0;
      }
      float v;
      std::size_t at = c.layout == SampleLayout::f32 ? (frame * c.channels + channel) * 4
                                                     : (channel * 960 + frame) * 4;
      std::memcpy(&v, &chunk[at], 4);
      return v;
    };
    for (int ch = 0; ch < c.channels; ++ch) {
      EXPECT_NEAR(sample(24, ch), kToneAmplitude, 1e-3);   // a quarter cycle
      EXPECT_NEAR(sample(72, ch), -kToneAmplitude, 1e-3);  // three quarters
      EXPECT_NEAR(sample(48, ch), 0.0, 1e-3);
    }
    // The next chunk goes on where this one stopped.
    auto next = tone.next(format, 960, 1.0, false);
    // 960 frames hold exactly 10 cycles, so a phase that carries on across chunks repeats the
    // previous chunk byte for byte.
    EXPECT_EQ(next, chunk);
    auto muted = tone.next(format, 960, 1.0, true);
    // Muting gives all-zero bytes in every layout, since a zero float is also all zero bits.
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](std::uint8_t b) { return b == 0; }));
  }
  ToneSource tone(440);
  AudioFormat format{48000, 1, SampleLayout::s16};
  EXPECT_EQ(tone.levelPayload(format, 1.0, false), (Bytes{128, 8, 128, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tone.levelPayload(format, 1.0, true), (Bytes{0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  AudioFormat narrow{8000, 1, SampleLayout::s16};
  EXPECT_EQ(tone.levelPayload(narrow, 1.5, false)[2 + 1], 128);  // 660 Hz of 4 kHz
}

// ---- real H.264 ----------------------------------------------------------------------------

TEST(VideoEncoderTest, EveryPictureDecodesWithItsStamp) {
  struct Case {
    int width;
    int height;
    PictureStyle style;
  };
  const Case cases[] = {
      {640, 360, {}},
      {360, 640, {.frontCamera = true, .mirrored = true}},
      {480, 360, {.faceBlur = true, .blurStrength = 2, .avatar = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::string error;
    // The encoder is opened at 30 fps. error is filled only when open fails.
    auto encoder = VideoEncoder::open(c.width, c.height, 30, error);
    ASSERT_TRUE(encoder) << error;
    const auto& sets = encoder->parameterSets();
    ASSERT_EQ(sets.size(), 2u);
    // The low five bits of the first byte give the H.264 NAL unit type: 7 is a sequence parameter
    // set and 8 a picture parameter set.
    EXPECT_EQ(sets[0][0] & 0x1F, 7);
    EXPECT_EQ(sets[1][0] & 0x1F, 8);
    EXPECT_EQ(sets[0][1], 66);  // baseline profile
    auto config = encoder->videoConfigPayload();
    EXPECT_EQ(config[0], 2);
    // Bytes 1 and 2 of the config hold the first parameter set's length, big-endian.
    EXPECT_EQ((config[1] << 8) | config[2], static_cast<int>(sets[0].size()));

    // The test decoder is set up from the same two parameter sets that the config payload carries.
    test::H264Reader reader(sets);
    ASSERT_TRUE(reader.ok());
    for (std::uint32_t n = 0; n < 12; ++n) {
      // The step of 33'333'333 is 1e9/30 rounded down, one step per frame at the 30 fps the
      // encoder was opened with.
      FrameStamp stamp{1000 + n, 5'000'000'000ull + n * 33'333'333ull};
      // Key frames are forced only at 0 and 7, and every other picture must come out as a non-key
      // frame.
      auto unit = encoder->encode(stamp, c.style, n == 0 || n == 7);
      ASSERT_TRUE(unit);
      EXPECT_EQ(unit->keyFrame, n == 0 || n == 7) << n;
      ASSERT_GE(unit->annexB.size(), 4u);
      // Annex B output begins with a start code, either 00 00 01 or 00 00 00 01, so a 1 sits at
      // byte 2 or byte 3.
      EXPECT_EQ(unit->annexB[2] == 1 || unit->annexB[3] == 1, true);
      // Zero latency: the picture comes out of the decoder with its own access unit.
      auto pictures = reader.decode(unit->annexB);
      ASSERT_EQ(pictures.size(), 1u) << n;
      EXPECT_EQ(pictures[0].width, c.width);
      EXPECT_EQ(pictures[0].height, c.height);
      // The stamp must survive encoding, decoding and each style, mirroring, blur and avatar
      // included, with the width as the luma stride.
      EXPECT_EQ(readStamp(pictures[0].luma.data(), c.width, c.width, c.height), stamp) << n;
    }
  }
}

}  // namespace
}  // namespace orvanta::phone
