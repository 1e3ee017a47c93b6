/*
 * Turns the phone's H.264 into what a decompressor takes. setParameterSets parses a count, then
 * length-prefixed parameter sets, builds a format with makeH264VideoFormat and keeps it with its
 * size; sampleBuffer needs that format, splits an access unit on its start codes, refuses a unit
 * without a coded slice, and writes each NAL unit behind a 4-byte big-endian length. A format must
 * therefore be accepted before any sample can be made.
 */
#include "media/video/h264_annexb_parser.h"

#include <utility>
#include <vector>

#include "link/wire.h"
#include "platform/h264/h264_parameter_sets.h"

namespace orvanta {

namespace {

bool isSlice(const std::vector<std::uint8_t>& unit) {
  // The unit is never empty, because splitNalUnits keeps only non-empty units.
  const int type = media::h264NalType(unit[0]);
  return type >= media::kH264NalSlice && type <= media::kH264NalIdrSlice;
}

// The NAL units between start codes (0 0 0 1 or 0 0 1). Bytes before the first start code and
// empty units between adjacent start codes are dropped.
std::vector<std::vector<std::uint8_t>> splitNalUnits(const std::vector<std::uint8_t>& data) {
  std::vector<std::vector<std::uint8_t>> units;
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t startCode = 0;
    if (i + 3 < n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      startCode = 4;
    } else if (i + 2 < n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      startCode = 3;
    }
    if (startCode == 0) {
      ++i;
      continue;
    }
    const std::size_t start = i + startCode;
    std::size_t p = start;
    std::size_t end = n;
    // The scan stops at the next start code; for 00 00 01 65 AA 00 00 00 01 41 the 4-byte code at
    // index 5 ends the unit at [65 AA], leaving its leading zero out of the unit.
    for (;; ++p) {
      // Fewer than three bytes left cannot hold a start code, so the unit runs to the end of the
      // data.
      if (!(p + 2 < n)) {
        end = n;
        break;
      }
      if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
        end = p;
        break;
      }
      if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && p + 3 < n && data[p + 3] == 1) {
        end = p;
        break;
      }
    }
    if (end > start)
      units.emplace_back(data.begin() + std::ptrdiff_t(start), data.begin() + std::ptrdiff_t(end));
    // The outer loop resumes at the start code just found and reads it as the next unit's start.
    i = p;
  }
  return units;
}

}  // namespace

bool H264AnnexBParser::setParameterSets(std::span<const std::uint8_t> payload) {
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  if (bytes.empty()) return false;
  const std::size_t count = bytes[0];
  // Fewer than two sets are refused.
  if (count == 0 || count == 1) return false;
  std::vector<std::vector<std::uint8_t>> sets;
  std::size_t offset = 1;
  for (std::size_t k = 0; k < count; ++k) {
    // offset never passes bytes.size(), so these subtractions cannot wrap; a truncated set refuses
    // the whole payload. Bytes after the last set are ignored.
    if (bytes.size() - offset < 2) return false;
    // For bytes 00 04 the length is 4.
    const std::size_t length = (std::size_t(bytes[offset]) << 8) | bytes[offset + 1];
    offset += 2;
    if (bytes.size() - offset < length) return false;
    sets.emplace_back(bytes.begin() + std::ptrdiff_t(offset),
                      bytes.begin() + std::ptrdiff_t(offset + length));
    offset += length;
  }
  media::VideoFormatPtr format = media::makeH264VideoFormat(std::move(sets));
  // Nothing is stored before this point, so a refused payload keeps the previous format.
  if (!format) return false;
  const VideoDimensions size{format->width, format->height};
  // Only the size is compared: new sets of the same size replace format_ but return false.
  const bool changed = !dimensions_ || *dimensions_ != size;
  dimensions_ = size;
  format_ = std::move(format);
  return changed;
}

media::SampleBufferPtr H264AnnexBParser::sampleBuffer(std::span<const std::uint8_t> accessUnit,
                                                      bool isKeyFrame) {
  if (!format_) return nullptr;
  const std::vector<std::uint8_t> bytes(accessUnit.begin(), accessUnit.end());
  if (bytes.empty()) return nullptr;
  const auto units = splitNalUnits(bytes);
  bool hasSlice = false;
  std::size_t total = 0;
  for (const auto& unit : units) {
    hasSlice = hasSlice || isSlice(unit);
    // Each unit grows by its 4-byte length, so total is the exact output size.
    total += 4 + unit.size();
  }
  if (!hasSlice) return nullptr;

  std::vector<std::uint8_t> data;
  data.reserve(total);
  for (const auto& unit : units) {
    // For a 2-byte NAL unit the prefix is 00 00 00 02.
    const auto length = bigEndianBytes(static_cast<std::uint32_t>(unit.size()));
    data.insert(data.end(), length.begin(), length.end());
    data.insert(data.end(), unit.begin(), unit.end());
  }

  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = format_;
  sample->data = std::move(data);
  // Timing is the host clock at conversion with a fixed 1/30 s duration; no decode time is given.
  sample->presentationTime = media::MediaTime::hostNow();
  sample->duration = media::MediaTime::make(1, 30);
  sample->decodeTime = media::MediaTime::invalid();
  // KeyFrameGate reads this flag to decide which samples it refuses.
  sample->dependsOnOthers = !isKeyFrame;
  return sample;
}

}  // namespace orvanta
