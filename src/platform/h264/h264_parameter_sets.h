// H.264 parameter sets: reading a sequence parameter set far enough to know the picture size
// (cropping applied) and its colour signalling, and making a video format from a stream's
// parameter sets.
//
// libavcodec gives a stream's dimensions only once it has decoded a slice, so the sequence
// parameter set is read here directly (exp-Golomb fields, emulation-prevention bytes removed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/core_media.h"

namespace orvanta::media {

// NAL unit types that matter to the video path.
inline constexpr int kH264NalSlice = 1;
inline constexpr int kH264NalIdrSlice = 5;
inline constexpr int kH264NalSequenceParameterSet = 7;
inline constexpr int kH264NalPictureParameterSet = 8;

// The type of a NAL unit from its first byte.
constexpr int h264NalType(std::uint8_t firstByte) { return firstByte & 0x1F; }

// What the video path needs from a sequence parameter set.
struct H264SequenceInfo {
  int profileIdc = 0;
  int constraintFlags = 0;
  int levelIdc = 0;
  int chromaFormatIdc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitDepthLuma = 8;
  // Macroblock-aligned size.
  int codedWidth = 0;
  int codedHeight = 0;
  // Size with the frame cropping applied: the picture as shown.
  int width = 0;
  int height = 0;
  // Colour signalling from the video usability information, when present.
  std::optional<int> matrixCoefficients;
  bool fullRange = false;
};

// Reads a sequence parameter set NAL unit (header byte included, no start code or length
// prefix). Nothing when it is not a sequence parameter set, is cut short, holds a field outside
// the range the syntax allows it, or describes an impossible picture.
std::optional<H264SequenceInfo> parseH264SequenceParameterSet(std::span<const std::uint8_t> nal);

// The NAL unit without its emulation-prevention bytes (00 00 03 becomes 00 00).
std::vector<std::uint8_t> h264RemoveEmulationPrevention(std::span<const std::uint8_t> nal);

// A video format from H.264 parameter sets in the order received. Needs a readable sequence
// parameter set and a picture parameter set, no empty set, and a picture size (from the first
// sequence parameter set, cropping applied) within 1..kMaxPictureEdge on both edges.
// Nothing otherwise.
VideoFormatPtr makeH264VideoFormat(std::vector<std::vector<std::uint8_t>> parameterSets);

}  // namespace orvanta::media
