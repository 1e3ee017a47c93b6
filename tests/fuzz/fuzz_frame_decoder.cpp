// Feeds the input to the frame decoder in chunks whose sizes come from the input itself, and
// checks every result against a plain model of the decoder that keeps its whole buffer and
// erases each frame from the front.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/wire.h"

namespace {

using orvanta::Frame;
using orvanta::FrameDecoder;
using orvanta::Wire;

class ModelDecoder {
 public:
  FrameDecoder::Result append(const std::vector<std::uint8_t>& bytes) {
    FrameDecoder::Result result;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    while (buffer_.size() >= 12) {
      if (std::memcmp(buffer_.data(), "PVXQ", 4) != 0) {
        buffer_.clear();
        break;
      }
      const std::uint32_t length = (std::uint32_t{buffer_[8]} << 24) |
                                   (std::uint32_t{buffer_[9]} << 16) |
                                   (std::uint32_t{buffer_[10]} << 8) | buffer_[11];
      if (length > Wire::maxPayloadLength) {
        result.protocolError = true;
        buffer_.clear();
        break;
      }
      if (buffer_.size() < 12 + std::size_t{length}) break;
      if (auto type = orvanta::messageTypeFromRaw(buffer_[5])) {
        result.frames.push_back(Frame{
            *type, std::vector<std::uint8_t>(buffer_.begin() + 12, buffer_.begin() + 12 + length)});
      }
      buffer_.erase(buffer_.begin(), buffer_.begin() + 12 + length);
    }
    return result;
  }
  std::size_t size() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame decoder differs from the model: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  FrameDecoder decoder;
  ModelDecoder model;
  while (input.remaining_bytes() > 0) {
    // Chunk sizes are taken from the end of the input, chunk bytes from the front.
    const auto chunkSize = input.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(chunkSize);
    const FrameDecoder::Result result = decoder.append(chunk);
    const FrameDecoder::Result expected = model.append(chunk);
    check(result.frames == expected.frames, "frames");
    check(result.protocolError == expected.protocolError, "protocol error");
    check(decoder.bufferedBytes() == model.size(), "buffered bytes");
    if (input.remaining_bytes() > 0 && input.ConsumeIntegralInRange<int>(0, 15) == 0) {
      decoder.reset();
      model = ModelDecoder();
    }
  }
  return 0;
}
