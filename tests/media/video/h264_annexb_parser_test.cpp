// The parser: videoConfig payloads into formats, Annex B access units into length-prefixed
// sample buffers.
#include "media/video/h264_annexb_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support/h264_fixture.h"

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three encoded streams are built once for the whole suite and shared read-only by every test,
// while each test gets its own parser that starts with no accepted format.
class H264AnnexBParserTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // grey64 holds two 64x48 frames, grey64Variant serves below as a stream with other parameter
    // sets at the same 64x48 size, and grey96 gives a different size.
    grey64 = new test::H264Stream(*test::encodeGreyFrames(64, 48, {60, 120}));
    grey64Variant = new test::H264Stream(*test::encodeGreyFrames(64, 48, {60}, 1));
    grey96 = new test::H264Stream(*test::encodeGreyFrames(96, 64, {60}));
  }
  // Frees the streams allocated in SetUpTestSuite; the pointers stay dangling until the next suite
  // setup.
  static void TearDownTestSuite() {
    delete grey64;
    delete grey64Variant;
    delete grey96;
  }
  static inline test::H264Stream* grey64 = nullptr;
  static inline test::H264Stream* grey64Variant = nullptr;
  static inline test::H264Stream* grey96 = nullptr;

  H264AnnexBParser parser;
};

// A payload the parser refuses must leave the format it accepted earlier in place, checked by
// pointer identity and by dimensions.
TEST_F(H264AnnexBParserTest, RefusedPayloadsKeepTheEarlierFormat) {
  ASSERT_TRUE(parser.setParameterSets(grey64->configPayload()));
  const media::VideoFormatPtr accepted = parser.format();
  ASSERT_TRUE(accepted);

  const Bytes& sps = grey64->parameterSets[0];
  const Bytes& pps = grey64->parameterSets[1];
  // Builds one record as a two-byte big-endian length followed by the set, e.g. a 4-byte set gives
  // {0, 4, ...}; the cases below put one count byte in front of such records.
  auto record = [](const Bytes& set) {
    Bytes out{std::uint8_t(set.size() >> 8), std::uint8_t(set.size())};
    out.insert(out.end(), set.begin(), set.end());
    return out;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Dropping the last byte makes the record's declared length one longer than the bytes that
  // follow.
  Bytes ppsCutShort = record(pps);
  ppsCutShort.pop_back();
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each case fails for a single reason: a count of 0 or 1, a truncated second record or length, a
  // missing second record, the sequence set repeated instead of followed by a picture set, or
  // records that are not parameter sets.
  const Case cases[] = {
      {"empty", {}},
      {"no sets", {0}},
      {"one set", concat({{1}, record(sps)})},
      {"second set cut short", concat({{2}, record(sps), ppsCutShort})},
      {"second length cut short", concat({{2}, record(sps), {0}})},
      {"length missing", concat({{2}, record(sps)})},
      {"two sequence sets", concat({{2}, record(sps), record(sps)})},
      {"not parameter sets", concat({{2}, record({0x06, 1, 2}), record({0x09, 0x10})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parser.setParameterSets(c.payload));
    // EXPECT_EQ on the pointer demands the very same format object, not an equal copy.
    EXPECT_EQ(parser.format(), accepted);
    EXPECT_EQ(parser.dimensions(), (VideoDimensions{64, 48}));
  }
}

// setParameterSets returns true only for the first format or a change of size, yet every accepted
// payload installs a new format object.
TEST_F(H264AnnexBParserTest, TrueOnlyWhenTheSizeChanges) {
  Bytes withTrailingBytes = grey64->configPayload();
  withTrailingBytes.insert(withTrailingBytes.end(), {0xDE, 0xAD, 0xBE});
  struct Step {
    Bytes payload;
    bool result;
    VideoDimensions size;
  };
  // Traced: trailing bytes are accepted (true, 64x48); new sets at the same size give false; 96x64
  // gives true; going back to 64x48 gives true; the same payload again gives false.
  const Step steps[] = {
      {withTrailingBytes, true, {64, 48}},                // the first format; extra bytes ignored
      {grey64Variant->configPayload(), false, {64, 48}},  // new sets, same size
      {grey96->configPayload(), true, {96, 64}},
      {grey64->configPayload(), true, {64, 48}},
      {grey64->configPayload(), false, {64, 48}},
  };
  media::VideoFormatPtr previous;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parser.setParameterSets(steps[i].payload), steps[i].result);
    ASSERT_TRUE(parser.format());
    // Holds even in the last step, where the payload repeats the previous one.
    EXPECT_NE(parser.format(), previous) << "every accepted payload replaces the format";
    EXPECT_EQ(parser.dimensions(), steps[i].size);
    EXPECT_EQ(parser.format()->width, steps[i].size.width);
    previous = parser.format();
  }
  // After returning to grey64, the stored sets are grey64's own, not those of the variant or
  // grey96.
  EXPECT_EQ(parser.format()->parameterSets, grey64->parameterSets);
}

// Before any accepted sets, sampleBuffer returns null and neither a format nor dimensions exist.
TEST_F(H264AnnexBParserTest, NothingBeforeAFormat) {
  EXPECT_FALSE(parser.sampleBuffer(grey64->accessUnits[0].annexB, true));
  EXPECT_FALSE(parser.format());
  EXPECT_FALSE(parser.dimensions());
}

TEST_F(H264AnnexBParserTest, SplitsAccessUnitsIntoLengthPrefixedUnits) {
  ASSERT_TRUE(parser.setParameterSets(grey64->configPayload()));
  const Bytes sps{0x67, 0x42, 0xC0, 0x1E};
  const Bytes pps{0x68, 0xCE, 0x38, 0x80};
  const Bytes sei{0x06, 0x05, 0x01, 0x80};
  const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x21};
  const Bytes slice{0x41, 0x9A, 0x02};
  // Builds the expected output: a four-byte big-endian length (only the low byte is set, since
  // every unit here is under 256 bytes) and then the unit, e.g. a 4-byte sei gives 0,0,0,4
  // followed by its bytes.
  auto prefixed = [](std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
      out.insert(out.end(), {0, 0, 0, std::uint8_t(u.size())});
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes four{0, 0, 0, 1};
  const Bytes three{0, 0, 1};
  struct Case {
    const char* name;
    Bytes accessUnit;
    std::optional<Bytes> expected;
  };
  // nullopt means no sample is expected. Parameter sets with sei alone yield nothing, but once idr
  // is added all four units are carried, sets included; three- and four-byte start codes both
  // split, and a start code at the very end or right after another adds no empty unit.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"parameter sets and supplemental information only", join({four, sps, four, pps, four, sei}),
       std::nullopt},
      {"with an IDR slice every unit travels", join({four, sps, four, pps, four, sei, four, idr}),
       prefixed({sps, pps, sei, idr})},
      {"mixed start codes", join({three, sei, four, slice, three, idr}),
       prefixed({sei, slice, idr})},
      {"a zero before 0 0 1 ends the unit, not joins it", join({four, sei, Bytes{0}, three, slice}),
       prefixed({sei, slice})},
      {"bytes before the first start code are dropped",
       join({Bytes{0x12, 0x00, 0x34}, four, slice}), prefixed({slice})},
      {"no start code at all", join({slice, idr}), std::nullopt},
      {"adjacent start codes give no empty unit", join({four, four, three, slice}),
       prefixed({slice})},
      {"a start code at the very end", join({four, slice, three}), prefixed({slice})},
      {"a single byte slice", join({three, Bytes{0x01}}), prefixed({Bytes{0x01}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes the key flag as true, so only the splitting differs between cases.
    media::SampleBufferPtr sample = parser.sampleBuffer(c.accessUnit, true);
    if (!c.expected) {
      EXPECT_FALSE(sample);
      continue;
    }
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->bytes());
    EXPECT_EQ(*sample->bytes(), *c.expected);
  }
}

TEST_F(H264AnnexBParserTest, SampleBuffersCarryFormatTimingAndKeyFlag) {
  ASSERT_TRUE(parser.setParameterSets(grey64->configPayload()));
  // before and after bracket both sampleBuffer calls in host nanoseconds, so each presentation
  // time must fall between them.
  const std::int64_t before = media::hostTimeNanos();
  auto key = parser.sampleBuffer(grey64->accessUnits[0].annexB, true);
  auto next = parser.sampleBuffer(grey64->accessUnits[1].annexB, false);
  const std::int64_t after = media::hostTimeNanos();
  ASSERT_TRUE(key);
  ASSERT_TRUE(next);
  for (const auto& sample : {key, next}) {
    EXPECT_EQ(sample->format, parser.format());
    // Every sample has a fixed duration of 1/30 s and no decode time.
    EXPECT_EQ(sample->duration, media::MediaTime::make(1, 30));
    EXPECT_FALSE(sample->decodeTime.isValid());
    EXPECT_EQ(sample->presentationTime.timescale, 1'000'000'000);
    EXPECT_GE(sample->presentationTime.value, before);
    EXPECT_LE(sample->presentationTime.value, after);
  }
  // The second call is stamped strictly later than the first.
  EXPECT_GT(next->presentationTime.value, key->presentationTime.value);
  // The key flag passed in becomes dependsOnOthers == false; passing false gives true.
  EXPECT_EQ(key->dependsOnOthers, false);
  EXPECT_EQ(next->dependsOnOthers, true);
  EXPECT_EQ(*key->bytes(), test::lengthPrefixed(grey64->accessUnits[0].annexB));
}

}  // namespace
}  // namespace orvanta
