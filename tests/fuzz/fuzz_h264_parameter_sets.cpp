// Reads the input as an H.264 sequence parameter set, as the phone's videoConfig brings it, and
// as a list of parameter sets for a video format. What comes out must describe a picture the
// rest of the video path can take: a macroblock-aligned coded size, a shown size within it and
// within the system's limits, sensible sample layout and depth.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/h264/h264_parameter_sets.h"

namespace {

using namespace orvanta::media;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "H.264 parameter sets: %s\n", what);
    std::abort();
  }
}

void checkSequence(const H264SequenceInfo& s) {
  check(s.codedWidth > 0 && s.codedWidth % 16 == 0, "coded width");
  check(s.codedHeight > 0 && s.codedHeight % 16 == 0, "coded height");
  check(s.width >= 1 && s.width <= s.codedWidth, "shown width outside the coded width");
  check(s.height >= 1 && s.height <= s.codedHeight, "shown height outside the coded height");
  check(s.codedWidth <= kMaxPictureEdge + 32 && s.codedHeight <= 2 * (kMaxPictureEdge + 32),
        "a coded size far beyond the largest picture");
  check(s.chromaFormatIdc >= 0 && s.chromaFormatIdc <= 3, "chroma format");
  check(s.bitDepthLuma >= 8 && s.bitDepthLuma <= 14, "bit depth");
  check(!s.matrixCoefficients || (*s.matrixCoefficients >= 0 && *s.matrixCoefficients <= 255),
        "matrix coefficients");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> whole(data, data + size);
  // The whole input as one unit, and as a sequence parameter set whatever its first byte says.
  if (auto s = parseH264SequenceParameterSet(whole)) checkSequence(*s);
  if (size > 0) {
    std::vector<std::uint8_t> sps = whole;
    sps[0] = std::uint8_t((sps[0] & 0xE0) | kH264NalSequenceParameterSet);
    if (auto s = parseH264SequenceParameterSet(sps)) checkSequence(*s);
    const std::vector<std::uint8_t> rbsp = h264RemoveEmulationPrevention(sps);
    check(rbsp.size() <= sps.size(), "removing emulation prevention made the unit longer");
  }

  // The input cut into a list of parameter sets.
  FuzzedDataProvider in(data, size);
  std::vector<std::vector<std::uint8_t>> sets;
  while (in.remaining_bytes() > 0 && sets.size() < 8) {
    sets.push_back(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600)));
  }
  const auto copy = sets;
  if (auto format = makeH264VideoFormat(std::move(sets))) {
    check(format->codec == VideoFormat::Codec::h264, "codec");
    check(format->width >= 1 && format->width <= kMaxPictureEdge, "format width");
    check(format->height >= 1 && format->height <= kMaxPictureEdge, "format height");
    check(format->parameterSets == copy, "the format does not carry the sets as received");
    const std::vector<std::uint8_t>* first = nullptr;
    for (const auto& set : copy) {
      if (!set.empty() && h264NalType(set[0]) == kH264NalSequenceParameterSet) {
        first = &set;
        break;
      }
    }
    check(first != nullptr, "a format without a sequence parameter set");
    const auto s = parseH264SequenceParameterSet(*first);
    check(s && s->width == format->width && s->height == format->height,
          "the format's size is not its first sequence parameter set's");
  }
  return 0;
}
