// Compressed samples of an encoded test stream (h264_fixture.h), made by the app's own parser as
// the app makes them from what a phone sends.
#pragma once

#include <vector>

#include "media/h264_annexb_parser.h"
#include "test_support/h264_fixture.h"

namespace orvanta::test {

// Gives `parser` the stream's parameter sets, then makes one sample of every access unit in turn.
inline std::vector<media::SampleBufferPtr> samplesOf(const H264Stream& stream,
                                                     H264AnnexBParser& parser) {
  parser.setParameterSets(stream.configPayload());
  std::vector<media::SampleBufferPtr> out;
  out.reserve(stream.accessUnits.size());
  for (const auto& unit : stream.accessUnits) {
    out.push_back(parser.sampleBuffer(unit.annexB, unit.keyFrame));
  }
  return out;
}

}  // namespace orvanta::test
