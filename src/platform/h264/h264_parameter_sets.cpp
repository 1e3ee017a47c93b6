#include "platform/h264/h264_parameter_sets.h"

#include <algorithm>

namespace orvanta::media {

namespace {

// Reads bits most significant first; reading past the end marks the reader failed and gives 0.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool failed() const { return failed_; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }

  std::uint32_t bit() {
    if (position_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    std::uint32_t value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }

  // Unsigned exp-Golomb. Codes longer than 32 bits cannot occur in a valid stream.
  std::uint32_t ue() {
    int leadingZeros = 0;
    while (bit() == 0) {
      if (failed_ || ++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (leadingZeros == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << leadingZeros) - 1 + bits(leadingZeros));
  }

  // Signed exp-Golomb: -(2^31 - 1) to 2^31 - 1, since ue() gives at most 2^32 - 2.
  std::int32_t se() {
    std::uint32_t code = ue();
    std::int64_t magnitude = (std::int64_t{code} + 1) / 2;
    return static_cast<std::int32_t>((code & 1) ? magnitude : -magnitude);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// The most reference frames any level allows a decoder to keep.
constexpr std::uint32_t kMaxReferenceFrames = 16;

bool hasChromaFormatFields(int profileIdc) {
  switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// False when a step of the list lies outside -128..127, which no valid set holds (and which
// would overflow the running scale).
bool skipScalingList(BitReader& r, int size) {
  int lastScale = 8;
  int nextScale = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (nextScale != 0) {
      const std::int32_t delta = r.se();
      if (delta < -128 || delta > 127) return false;
      nextScale = (lastScale + delta + 256) % 256;
    }
    lastScale = nextScale == 0 ? lastScale : nextScale;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> h264RemoveEmulationPrevention(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::optional<H264SequenceInfo> parseH264SequenceParameterSet(std::span<const std::uint8_t> nal) {
  if (nal.size() < 4 || h264NalType(nal[0]) != kH264NalSequenceParameterSet) return std::nullopt;
  const std::vector<std::uint8_t> rbsp = h264RemoveEmulationPrevention(nal.subspan(1));
  BitReader r(rbsp);
  H264SequenceInfo info;
  info.profileIdc = int(r.bits(8));
  info.constraintFlags = int(r.bits(8));
  info.levelIdc = int(r.bits(8));
  if (r.ue() > 31) return std::nullopt;  // seq_parameter_set_id

  bool separateColourPlanes = false;
  if (hasChromaFormatFields(info.profileIdc)) {
    std::uint32_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    info.chromaFormatIdc = int(chroma);
    if (chroma == 3) separateColourPlanes = r.bit() != 0;
    // bit_depth_luma_minus8 and bit_depth_chroma_minus8, checked before adding: a huge value
    // would wrap around to a small depth.
    const std::uint32_t bitDepthLumaMinus8 = r.ue();
    const std::uint32_t bitDepthChromaMinus8 = r.ue();
    if (bitDepthLumaMinus8 > 6 || bitDepthChromaMinus8 > 6) return std::nullopt;
    info.bitDepthLuma = int(bitDepthLumaMinus8) + 8;
    r.bit();             // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {  // seq_scaling_matrix_present_flag
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0 && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }

  if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    if (r.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  // max_num_ref_frames: no level lets a decoder keep more than 16 frames, and the decoder
  // refuses a set that asks for more.
  if (r.ue() > kMaxReferenceFrames) return std::nullopt;
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t widthInMbsMinus1 = r.ue();
  const std::uint32_t heightInMapUnitsMinus1 = r.ue();
  const bool frameMbsOnly = r.bit() != 0;
  if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                     // direct_8x8_inference_flag

  // Larger than any picture the system takes: refuse before adding or multiplying.
  constexpr std::uint32_t kMaxMbs = (kMaxPictureEdge + 15) / 16 + 1;
  if (widthInMbsMinus1 >= kMaxMbs || heightInMapUnitsMinus1 >= kMaxMbs) return std::nullopt;
  const int frameHeightFactor = frameMbsOnly ? 1 : 2;
  info.codedWidth = (int(widthInMbsMinus1) + 1) * 16;
  info.codedHeight = frameHeightFactor * (int(heightInMapUnitsMinus1) + 1) * 16;

  std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit() != 0) {  // frame_cropping_flag
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  if (r.failed()) return std::nullopt;
  int cropUnitX = 1;
  int cropUnitY = frameHeightFactor;
  const int chromaArrayType = separateColourPlanes ? 0 : info.chromaFormatIdc;
  if (chromaArrayType != 0) {
    const int subWidth = info.chromaFormatIdc == 3 ? 1 : 2;
    const int subHeight = info.chromaFormatIdc == 1 ? 2 : 1;
    cropUnitX = subWidth;
    cropUnitY = subHeight * frameHeightFactor;
  }
  const std::uint64_t cropX = (cropLeft + cropRight) * std::uint64_t(cropUnitX);
  const std::uint64_t cropY = (cropTop + cropBottom) * std::uint64_t(cropUnitY);
  if (cropX >= std::uint64_t(info.codedWidth) || cropY >= std::uint64_t(info.codedHeight)) {
    return std::nullopt;
  }
  info.width = info.codedWidth - int(cropX);
  info.height = info.codedHeight - int(cropY);

  // The video usability information is read as far as the colour signalling; a set cut short
  // before it keeps the defaults.
  if (r.bit() != 0) {                    // vui_parameters_present_flag
    if (r.bit() != 0) {                  // aspect_ratio_info_present_flag
      if (r.bits(8) == 255) r.bits(32);  // extended sample aspect ratio
    }
    if (r.bit() != 0) r.bit();  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.bit() != 0) {         // video_signal_type_present_flag
      r.bits(3);                // video_format
      const bool fullRange = r.bit() != 0;
      std::optional<int> matrix;
      if (r.bit() != 0) {  // colour_description_present_flag
        r.bits(8);         // colour_primaries
        r.bits(8);         // transfer_characteristics
        matrix = int(r.bits(8));
      }
      if (!r.failed()) {
        info.fullRange = fullRange;
        info.matrixCoefficients = matrix;
      }
    }
  }
  return info;
}

VideoFormatPtr makeH264VideoFormat(std::vector<std::vector<std::uint8_t>> parameterSets) {
  std::optional<H264SequenceInfo> sequence;
  bool hasPictureSet = false;
  for (const auto& set : parameterSets) {
    if (set.empty()) return nullptr;
    const int type = h264NalType(set[0]);
    if (type == kH264NalSequenceParameterSet && !sequence) {
      sequence = parseH264SequenceParameterSet(set);
      if (!sequence) return nullptr;
    } else if (type == kH264NalPictureParameterSet) {
      hasPictureSet = true;
    }
  }
  if (!sequence || !hasPictureSet) return nullptr;
  if (sequence->width < 1 || sequence->height < 1 || sequence->width > kMaxPictureEdge ||
      sequence->height > kMaxPictureEdge) {
    return nullptr;
  }
  auto format = std::make_shared<VideoFormat>();
  format->codec = VideoFormat::Codec::h264;
  format->width = sequence->width;
  format->height = sequence->height;
  format->parameterSets = std::move(parameterSets);
  return format;
}

}  // namespace orvanta::media
