// Reading sequence parameter sets, making formats from parameter sets, and the avcC record.
#include "platform/h264/h264_parameter_sets.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/h264/h264_decompressor.h"
#include "test_support/h264_fixture.h"

namespace orvanta::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the fields of a sequence parameter set, then inserts emulation-prevention bytes as an
// encoder does.
class BitWriter {
 public:
  // Appends one bit, most significant first. A fresh zero byte is pushed each time used_ reaches a
  // byte boundary, so the last byte of rbsp_ is always the one being filled; after 9 bits, used_ %
  // 8 is 1, so the next set bit ORs 0x40 into the second byte.
  void bit(unsigned b) {
    if (used_ % 8 == 0) rbsp_.push_back(0);
    if (b) rbsp_.back() |= std::uint8_t(0x80 >> (used_ % 8));
    ++used_;
  }
  // Writes the low count bits of value from the highest down; a count of 0 writes nothing.
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // Unsigned exp-Golomb code: value plus one is taken in 64 bits so that large values do not wrap,
  // length is the position of its highest set bit, and the code is length zeros followed by the
  // length + 1 bits of that number; value 3 gives 4, length 2, and so 00 then 100.
  void ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t(value) + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    bits(static_cast<std::uint32_t>(v), length + 1);
  }
  // Signed exp-Golomb code: a positive value maps to 2v - 1 and zero or a negative value to -2v,
  // computed in 64 bits so that kLargest and -kLargest do not overflow; 7 gives 13, -1 gives 2,
  // and -kLargest gives 4294967294.
  void se(std::int32_t value) {
    const std::int64_t v = value;
    ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * v));
  }

  // NAL header byte, then the payload with trailing bits and emulation prevention.
  Bytes nal(std::uint8_t header) {
    bit(1);
    while (used_ % 8 != 0) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (std::uint8_t b : rbsp_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  // The payload before emulation prevention is applied; its last byte is only partly filled while
  // used_ % 8 is not 0.
  Bytes rbsp_;
  // The number of bits written so far, which sets both the byte to fill and the bit position
  // within it.
  int used_ = 0;
};

// The defaults describe a baseline set of 64x48 with picture order type 0. chromaFormat, the
// depths and scalingSteps are written only when profile is not 66; log2MaxPocLsbMinus4 is written
// only for type 0, and the two offset fields only for type 1.
struct SpsFields {
  // A profile above baseline brings the sample layout fields and the scaling lists.
  int profile = 66;
  std::uint32_t chromaFormat = 1;
  std::uint32_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
  // The steps of the first scaling list, when there is one (the others stay absent).
  std::optional<std::vector<std::int32_t>> scalingSteps;
  std::uint32_t id = 0;
  std::uint32_t log2MaxFrameNumMinus4 = 0;
  std::uint32_t log2MaxPocLsbMinus4 = 2;
  std::int32_t offsetForNonRefPic = -3;
  std::vector<std::int32_t> offsetsForRefFrames = {7, -1};  // picture order type 1
  std::uint32_t maxRefFrames = 1;
  // pic_width_in_mbs_minus1 + 1 and pic_height_in_map_units_minus1 + 1, written as the set
  // holds them: minus one, modulo 2^32.
  std::uint32_t widthInMbs = 4;
  // When frameMbsOnly is false, a map unit spans two macroblock rows, so 34 map units give 1088
  // coded rows.
  std::uint32_t heightInMapUnits = 3;
  bool frameMbsOnly = true;
  std::uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  std::uint32_t pocType = 0;
  std::optional<int> matrix;  // colour description with this matrix
  bool fullRange = false;
  // Either this or matrix turns on the video usability block, and fullRange is written only inside
  // that block.
  bool videoSignal = false;
};

// Default fields with only the picture size changed; sized(4, 3) is the default 64x48 picture.
SpsFields sized(std::uint32_t widthInMbs, std::uint32_t heightInMapUnits) {
  SpsFields f;
  f.widthInMbs = widthInMbs;
  f.heightInMapUnits = heightInMapUnits;
  return f;
}

// f arrives by value, so a base such as high stays unchanged while each case edits its own copy.
template <typename Change>
SpsFields with(SpsFields f, Change change) {
  change(f);
  return f;
}

// Writes the fields in the order a reader walks them: profile, constraint flags, level and id, the
// block for profiles above baseline, frame number and picture order fields, reference frames,
// size, frame/field flags, cropping, the usability block, and then the NAL wrapping.
Bytes makeSps(const SpsFields& f) {
  BitWriter w;
  w.bits(std::uint32_t(f.profile), 8);
  w.bits(f.profile == 66 ? 0xC0 : 0, 8);  // constraint flags
  w.bits(30, 8);                          // level
  w.ue(f.id);
  if (f.profile != 66) {
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) w.bit(0);  // separate_colour_plane_flag
    w.ue(f.bitDepthLumaMinus8);
    w.ue(f.bitDepthChromaMinus8);
    w.bit(0);  // qpprime_y_zero_transform_bypass_flag
    // seq_scaling_matrix_present_flag follows whether scalingSteps is set; the first list's flag
    // is then set and its delta steps are written.
    w.bit(f.scalingSteps.has_value());
    if (f.scalingSteps) {
      w.bit(1);
      for (std::int32_t step : *f.scalingSteps) w.se(step);
      // Marks the remaining lists absent: 7 more, or 11 more for 4:4:4 chroma, giving 8 or 12 list
      // flags in all.
      for (int i = 1; i < (f.chromaFormat != 3 ? 8 : 12); ++i) w.bit(0);
    }
  }
  w.ue(f.log2MaxFrameNumMinus4);
  w.ue(f.pocType);
  if (f.pocType == 0) {
    w.ue(f.log2MaxPocLsbMinus4);
  } else if (f.pocType == 1) {
    // The type 1 fields in the standard's order: delta_pic_order_always_zero_flag off,
    // offset_for_non_ref_pic, offset_for_top_to_bottom_field fixed at 5, then the cycle count and
    // its offsets.
    w.bit(0);
    w.se(f.offsetForNonRefPic);
    w.se(5);
    w.ue(std::uint32_t(f.offsetsForRefFrames.size()));
    for (std::int32_t offset : f.offsetsForRefFrames) w.se(offset);
  }
  w.ue(f.maxRefFrames);
  // gaps_in_frame_num_value_allowed_flag off.
  w.bit(0);
  // The subtraction is unsigned, so a widthInMbs of 0xFFFFFFFF writes 0xFFFFFFFE.
  w.ue(f.widthInMbs - 1);
  w.ue(f.heightInMapUnits - 1);
  w.bit(f.frameMbsOnly);
  // mb_adaptive_frame_field_flag exists only in field-capable sets and is written off.
  if (!f.frameMbsOnly) w.bit(0);
  w.bit(1);  // direct_8x8_inference_flag
  // The crop flag is set only when some offset is non-zero, so the all-zero default writes no
  // offsets.
  const bool crop = f.cropLeft || f.cropRight || f.cropTop || f.cropBottom;
  w.bit(crop);
  if (crop) {
    w.ue(f.cropLeft);
    w.ue(f.cropRight);
    w.ue(f.cropTop);
    w.ue(f.cropBottom);
  }
  const bool vui = f.videoSignal || f.matrix.has_value();
  w.bit(vui);
  if (vui) {
    w.bit(0);  // aspect ratio
    w.bit(0);  // overscan
    w.bit(1);  // video signal type
    w.bits(5, 3);
    w.bit(f.fullRange);
    w.bit(f.matrix.has_value());
    if (f.matrix) {
      // colour_primaries and transfer_characteristics, both 1, then matrix_coefficients taken from
      // f.matrix.
      w.bits(1, 8);
      w.bits(1, 8);
      w.bits(std::uint32_t(*f.matrix), 8);
    }
    w.bits(0, 5);  // the remaining VUI flags off
  }
  return w.nal(0x67);
}

// A fixed picture parameter set, paired with every generated sequence set.
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

// Cropping on a 4:2:0 frame works in steps of 2 pixels. 120x68 macroblocks code 1920x1088, and a
// cropBottom of 4 removes 8 rows to give 1080. With fields, 34 map units give 68 macroblock rows
// and the crop step doubles to 4 rows, so 2 still removes 8 rows. 7x4 macroblocks code 112x64;
// removing (1+5)*2 columns and (1+1)*2 rows leaves 100x60.
TEST(H264SequenceParameterSet, SizeWithCroppingFromHandWrittenSets) {
  struct Case {
    const char* name;
    SpsFields fields;
    int width, height;  // 0: refused
  };
  const Case cases[] = {
      {"plain", sized(4, 3), 64, 48},
      {"1080p crops 8 rows", with(sized(120, 68), [](SpsFields& f) { f.cropBottom = 4; }), 1920,
       1080},
      {"fields double the height and the crop unit",
       with(sized(120, 34),
            [](SpsFields& f) {
              f.frameMbsOnly = false;
              f.cropBottom = 2;
            }),
       1920, 1080},
      {"crop on every side",
       with(sized(7, 4),
            [](SpsFields& f) {
              f.cropLeft = 1;
              f.cropRight = 5;
              f.cropTop = 1;
              f.cropBottom = 1;
            }),
       100, 60},
      {"picture order type 1", with(sized(20, 15), [](SpsFields& f) { f.pocType = 1; }), 320, 240},
      {"picture order type 2", with(sized(20, 15), [](SpsFields& f) { f.pocType = 2; }), 320, 240},
      {"crop takes everything", with(sized(2, 2), [](SpsFields& f) { f.cropRight = 16; }), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseH264SequenceParameterSet(makeSps(c.fields));
    if (c.width == 0) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    // The coded width stays a whole number of 16-pixel macroblocks whatever the cropping.
    EXPECT_EQ(info->codedWidth % 16, 0);
  }
}

// Every exp-Golomb field the reader takes, at the last value a valid set may hold and the first
// beyond it (and at values so large that adding to them would wrap or overflow): the set is
// refused beyond the range, as any other malformed set is.
TEST(H264SequenceParameterSet, FieldsOutsideTheirRangeRefuseTheSet) {
  // Profile 100 makes the writer emit the chroma format, the depths and the scaling lists, so
  // every case below can reach those fields.
  const SpsFields high = with(sized(4, 3), [](SpsFields& f) { f.profile = 100; });
  // Pads the given first steps with zeros to 16, the length of a 4x4 list.
  auto steps = [](std::vector<std::int32_t> first) {
    first.resize(16, 0);
    return first;
  };
  constexpr std::int32_t kLargest = 2147483647;  // the largest value of a signed field
  struct Case {
    const char* name;
    SpsFields fields;
    bool accepted;
  };
  const Case cases[] = {
      {"high profile", high, true},
      {"seq_parameter_set_id 31", with(high, [](SpsFields& f) { f.id = 31; }), true},
      {"seq_parameter_set_id 32", with(high, [](SpsFields& f) { f.id = 32; }), false},
      {"chroma_format_idc 3", with(high, [](SpsFields& f) { f.chromaFormat = 3; }), true},
      {"chroma_format_idc 4", with(high, [](SpsFields& f) { f.chromaFormat = 4; }), false},
      {"bit depths 14",
       with(high,
            [](SpsFields& f) {
              // 8 + 6 gives 14-bit samples, the deepest accepted; 7 gives 15 and is refused.
              f.bitDepthLumaMinus8 = 6;
              f.bitDepthChromaMinus8 = 6;
            }),
       true},
      {"luma depth 15", with(high, [](SpsFields& f) { f.bitDepthLumaMinus8 = 7; }), false},
      {"chroma depth 15", with(high, [](SpsFields& f) { f.bitDepthChromaMinus8 = 7; }), false},
      {"luma depth wrapping to 0",
       with(high, [](SpsFields& f) { f.bitDepthLumaMinus8 = 0xFFFFFFF8; }), false},
      {"chroma depth wrapping to 0",
       with(high, [](SpsFields& f) { f.bitDepthChromaMinus8 = 0xFFFFFFF8; }), false},
      {"scaling steps -128 and 127",
       with(high,
            [&](SpsFields& f) {
              // -128 and 127 are the edges of the accepted step range; 128 and -129 just beyond
              // them are refused.
              f.scalingSteps = steps({-128, 127, -1});
            }),
       true},
      {"scaling step 128", with(high, [&](SpsFields& f) { f.scalingSteps = steps({128}); }), false},
      {"scaling step -129",
       with(high,
            [&](SpsFields& f) {
              f.scalingSteps = steps({5, -129});
            }),
       false},
      {"scaling step at the signed limit",
       with(high, [&](SpsFields& f) { f.scalingSteps = steps({kLargest}); }), false},
      {"scaling step at the negative limit",
       with(high, [&](SpsFields& f) { f.scalingSteps = steps({-kLargest}); }), false},
      {"log2_max_frame_num_minus4 12",
       with(high, [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 12; }), true},
      {"log2_max_frame_num_minus4 13",
       with(high, [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 13; }), false},
      {"pic_order_cnt_type 3", with(high, [](SpsFields& f) { f.pocType = 3; }), false},
      {"log2_max_pic_order_cnt_lsb_minus4 12",
       with(high, [](SpsFields& f) { f.log2MaxPocLsbMinus4 = 12; }), true},
      {"log2_max_pic_order_cnt_lsb_minus4 13",
       with(high, [](SpsFields& f) { f.log2MaxPocLsbMinus4 = 13; }), false},
      {"picture order offsets at the signed limits",
       with(high,
            [&](SpsFields& f) {
              f.pocType = 1;
              f.offsetForNonRefPic = -kLargest;
              // These sit at the edge of what se can carry; the set is still expected to be
              // accepted, so the reader must not overflow when it sums such offsets.
              f.offsetsForRefFrames = {kLargest, -kLargest};
            }),
       true},
      {"255 offsets in the cycle",
       with(high,
            [](SpsFields& f) {
              f.pocType = 1;
              // 255 offsets is the largest cycle accepted and 256 the first refused.
              f.offsetsForRefFrames.assign(255, 1);
            }),
       true},
      {"256 offsets in the cycle",
       with(high,
            [](SpsFields& f) {
              f.pocType = 1;
              f.offsetsForRefFrames.assign(256, 1);
            }),
       false},
      {"max_num_ref_frames 16", with(high, [](SpsFields& f) { f.maxRefFrames = 16; }), true},
      {"max_num_ref_frames 17", with(high, [](SpsFields& f) { f.maxRefFrames = 17; }), false},
      {"max_num_ref_frames at the unsigned limit",
       with(high, [](SpsFields& f) { f.maxRefFrames = 0xFFFFFFFE; }), false},
      {"width at the unsigned limit", with(high, [](SpsFields& f) { f.widthInMbs = 0xFFFFFFFF; }),
       false},
      {"height at the unsigned limit",
       with(high, [](SpsFields& f) { f.heightInMapUnits = 0xFFFFFFFF; }), false},
      {"crop offsets at the unsigned limit",
       with(high,
            [](SpsFields& f) {
              // Each offset is written as 0xFFFFFFFE, far beyond a 64x48 picture even before the
              // crop step of 2 is applied.
              f.cropLeft = 0xFFFFFFFE;
              f.cropRight = 0xFFFFFFFE;
              f.cropTop = 0xFFFFFFFE;
              f.cropBottom = 0xFFFFFFFE;
            }),
       false},
      {"crop leaving two columns and two rows",
       with(high,
            [](SpsFields& f) {
              // 64 - 31*2 leaves 2 columns and 48 - 23*2 leaves 2 rows, the smallest crop
              // remainder tried here.
              f.cropRight = 31;
              f.cropBottom = 23;
            }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = parseH264SequenceParameterSet(makeSps(c.fields));
    EXPECT_EQ(info.has_value(), c.accepted);
    if (info) {
      // Checked only for accepted sets: the luma depth is 8 plus the written minus-8 field.
      EXPECT_EQ(info->bitDepthLuma, 8 + int(c.fields.bitDepthLumaMinus8));
      EXPECT_EQ(info->chromaFormatIdc, int(c.fields.chromaFormat));
    }
  }
}

// A set the fuzzer found: profile 86, a scaling list whose step is a huge exp-Golomb value.
TEST(H264SequenceParameterSet, AScalingStepFarOutOfRangeIsRefused) {
  const Bytes found = {0x47, 0x56, 0x56, 0x1e, 0x56, 0x56, 0x56, 0x57, 0x50, 0x61,
                       0x56, 0x56, 0x56, 0xff, 0x08, 0x00, 0x00, 0x00, 0x00, 0xff,
                       0xff, 0xff, 0x04, 0xfe, 0xff, 0x00, 0xaf, 0x56, 0xff, 0x56,
                       0xff, 0x56, 0x56, 0x56, 0x56, 0x56, 0x56, 0x56, 0x56};
  EXPECT_FALSE(parseH264SequenceParameterSet(found));
  // The format builder is expected to refuse the same set when it is paired with kPps.
  EXPECT_FALSE(makeH264VideoFormat({found, kPps}));
}

TEST(H264SequenceParameterSet, ColourSignalling) {
  // The default fields write no usability block, so there is no matrix and the range is limited.
  auto plain = parseH264SequenceParameterSet(makeSps({}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->matrixCoefficients.has_value());
  EXPECT_FALSE(plain->fullRange);

  // Setting the matrix turns on the usability block, which also carries the full-range bit.
  auto tagged = parseH264SequenceParameterSet(makeSps(with(sized(4, 3), [](SpsFields& f) {
    f.matrix = 1;
    f.fullRange = true;
  })));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->matrixCoefficients, 1);
  EXPECT_TRUE(tagged->fullRange);
}

// Sets produced by the fixture encoder, including crops from 112x64 and 1920x1088 and a
// high-profile set with scaling matrices, must give the requested size; the format must keep the
// sets exactly as given.
TEST(H264SequenceParameterSet, RealEncoderSetsGiveTheEncodedSize) {
  struct Case {
    int width, height;
    std::string profile, x264Params;
  };
  const Case cases[] = {
      {64, 48, "", ""},
      {100, 60, "", ""},              // cropped from 112x64
      {176, 144, "high", "cqm=jvt"},  // high profile with scaling matrices
      {1280, 720, "main", ""},
      {1920, 1080, "high", ""},  // cropped from 1920x1088
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.profile);
    test::H264FixtureOptions options;
    options.width = c.width;
    options.height = c.height;
    options.frames = {{100}};
    options.profile = c.profile;
    options.x264Params = c.x264Params;
    auto stream = test::encodeH264(options);
    ASSERT_TRUE(stream);
    // The encoder is expected to give exactly two sets, with the sequence set first, which the
    // next line relies on.
    ASSERT_EQ(stream->parameterSets.size(), 2u);
    auto info = parseH264SequenceParameterSet(stream->parameterSets[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    auto format = makeH264VideoFormat(stream->parameterSets);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->codec, VideoFormat::Codec::h264);
    EXPECT_EQ(format->width, c.width);
    EXPECT_EQ(format->height, c.height);
    EXPECT_EQ(format->parameterSets, stream->parameterSets);
  }
}

TEST(H264SequenceParameterSet, ASetCutShortNeverGivesAWrongSize) {
  test::H264FixtureOptions options;
  options.width = 100;
  options.height = 60;
  options.frames = {{100}};
  options.colorSpace = AVCOL_SPC_BT709;
  auto stream = test::encodeH264(options);
  ASSERT_TRUE(stream);
  const Bytes& sps = stream->parameterSets[0];
  // Every prefix shorter than the full set is tried; any prefix the reader accepts must still give
  // 100x60.
  for (std::size_t n = 0; n < sps.size(); ++n) {
    auto info = parseH264SequenceParameterSet(std::span(sps.data(), n));
    if (info) {
      EXPECT_EQ(info->width, 100) << n;
      EXPECT_EQ(info->height, 60) << n;
    }
  }
  // A 6-byte prefix is expected to be refused, and so is the picture set, which is not a sequence
  // set.
  EXPECT_FALSE(parseH264SequenceParameterSet(std::span(sps.data(), 6)));
  EXPECT_FALSE(parseH264SequenceParameterSet(kPps));
}

// 00 00 03 01 loses its 3, and the trailing 00 00 03 after 00 00 loses its 3 too, leaving four
// zeros. In the second input, the 3 follows only one zero, and the byte after 00 00 is a 4, not a
// 3, so nothing changes.
TEST(H264SequenceParameterSet, EmulationPreventionBytesAreRemoved) {
  EXPECT_EQ(h264RemoveEmulationPrevention(Bytes{0x67, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3}),
            (Bytes{0x67, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(h264RemoveEmulationPrevention(Bytes{0, 3, 0, 0, 4}), (Bytes{0, 3, 0, 0, 4}));
}

// Set order does not matter and other unit kinds are tolerated, but an empty unit refuses the
// whole list. 256 macroblocks give 4096 pixels and are accepted, 257 give 4112 and are refused,
// and 5000 map units give 80000 rows, which is refused.
TEST(H264VideoFormat, NeedsBothSetKindsAndASupportedSize) {
  const Bytes sps = makeSps({});
  struct Case {
    const char* name;
    std::vector<Bytes> sets;
    bool accepted;
  };
  const Case cases[] = {
      {"sequence and picture set", {sps, kPps}, true},
      {"picture set first", {kPps, sps}, true},
      {"with another kind of unit", {sps, kPps, Bytes{0x06, 0x05, 0x01, 0x80}}, true},
      {"no picture set", {sps, sps}, false},
      {"no sequence set", {kPps, kPps}, false},
      {"an empty set", {sps, kPps, Bytes{}}, false},
      {"unreadable sequence set", {Bytes{0x67, 0x42}, kPps}, false},
      {"4096 wide", {makeSps(sized(256, 9)), kPps}, true},
      {"4112 wide", {makeSps(sized(257, 9)), kPps}, false},
      {"far too tall", {makeSps(sized(8, 5000)), kPps}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeH264VideoFormat(c.sets) != nullptr, c.accepted);
  }
}

TEST(H264AvcConfiguration, CarriesTheSetsWithFourByteLengths) {
  const Bytes sps = makeSps({});
  const Bytes record = h264AvcConfiguration({sps, kPps});
  // Version 1, then profile, compatibility and level copied from bytes 1 to 3 of the set. 0xFF
  // gives four-byte lengths (lengthSizeMinusOne 3 with the reserved bits set) and 0xE1 declares
  // one sequence set; each set follows a 16-bit length whose high byte is 0 here.
  Bytes expected = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, std::uint8_t(sps.size())};
  expected.insert(expected.end(), sps.begin(), sps.end());
  expected.insert(expected.end(), {1, 0, std::uint8_t(kPps.size())});
  expected.insert(expected.end(), kPps.begin(), kPps.end());
  EXPECT_EQ(record, expected);
  // Without a sequence set, no record is made.
  EXPECT_TRUE(h264AvcConfiguration({kPps}).empty());
}

}  // namespace
}  // namespace orvanta::media
