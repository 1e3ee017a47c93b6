// Plays the phone's video messages to H264AnnexBParser: videoConfig payloads and Annex B
// access units, cut from the input in any order. A refused payload leaves the format alone; a
// sample holds 4-byte length-prefixed NAL units that exactly fill it, none empty and none with a
// start code inside, at least one a coded slice; and the units survive being written back as
// Annex B and parsed again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media/video/h264_annexb_parser.h"
#include "platform/h264/h264_parameter_sets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "Annex B parser: %s\n", what);
    std::abort();
  }
}

// The NAL units of a sample's data; checks the length prefixes fill it exactly.
std::vector<Bytes> unitsOf(const Bytes& data) {
  std::vector<Bytes> units;
  std::size_t at = 0;
  while (at < data.size()) {
    check(data.size() - at >= 4, "a length prefix cut short");
    const std::size_t length = std::size_t(data[at]) << 24 | std::size_t(data[at + 1]) << 16 |
                               std::size_t(data[at + 2]) << 8 | data[at + 3];
    at += 4;
    check(length > 0, "an empty NAL unit");
    check(data.size() - at >= length, "a NAL unit longer than the sample");
    units.emplace_back(data.begin() + std::ptrdiff_t(at),
                       data.begin() + std::ptrdiff_t(at + length));
    at += length;
  }
  return units;
}

bool hasStartCode(const Bytes& unit) {
  for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  orvanta::H264AnnexBParser parser;
  while (in.remaining_bytes() > 0) {
    const bool config = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const Bytes payload =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    if (config) {
      const auto before = parser.format();
      const auto beforeSize = parser.dimensions();
      const bool changed = parser.setParameterSets(payload);
      if (parser.format() == before) {
        check(!changed && parser.dimensions() == beforeSize, "a refused payload changed things");
      } else {
        check(parser.format() && parser.dimensions(), "an accepted payload without a size");
        check(parser.dimensions()->width == parser.format()->width &&
                  parser.dimensions()->height == parser.format()->height,
              "the size is not the format's");
        check(changed == (!beforeSize || *beforeSize != *parser.dimensions()),
              "the answer does not say whether the size changed");
      }
      continue;
    }
    const auto sample = parser.sampleBuffer(payload, in.ConsumeBool());
    if (!sample) continue;
    check(parser.format() && sample->format == parser.format(), "a sample without the format");
    const Bytes* bytes = sample->bytes();
    check(bytes != nullptr, "a sample without data");
    const auto units = unitsOf(*bytes);
    bool slice = false;
    Bytes annexB;
    for (const auto& unit : units) {
      check(!hasStartCode(unit), "a start code inside a NAL unit");
      const int type = orvanta::media::h264NalType(unit[0]);
      slice = slice ||
              (type >= orvanta::media::kH264NalSlice && type <= orvanta::media::kH264NalIdrSlice);
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), unit.begin(), unit.end());
    }
    check(slice, "a sample without a coded slice");
    const auto again = parser.sampleBuffer(annexB, true);
    check(again && again->bytes() && *again->bytes() == *bytes,
          "the units do not survive being written back as Annex B");
  }
  return 0;
}
