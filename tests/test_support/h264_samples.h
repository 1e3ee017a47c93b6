// Compressed samples of an encoded test stream (h264_fixture.h), made by the app's own parser as
// the app makes them from what a phone sends.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "media/video/h264_annexb_parser.h"
#include "platform/h264/h264_decompressor.h"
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

// The platform's H.264 decompressors, counting every sample they are given (from any thread).
class CountingDecompressors {
 public:
  media::VideoDecompressorFactory factory() const {
    return [count = count_](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
      media::VideoDecompressorPtr inner = media::makeVideoDecompressor(format);
      if (!inner) return nullptr;
      return std::make_unique<Counting>(std::move(inner), count);
    };
  }
  int decodes() const { return count_->load(); }

 private:
  class Counting final : public media::VideoDecompressor {
   public:
    Counting(media::VideoDecompressorPtr inner, std::shared_ptr<std::atomic<int>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    int decode(const media::SampleBuffer& sample, std::uint32_t& flags,
               const OutputHandler& output) override {
      count_->fetch_add(1);
      return inner_->decode(sample, flags, output);
    }

   private:
    media::VideoDecompressorPtr inner_;
    std::shared_ptr<std::atomic<int>> count_;
  };

  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace orvanta::test
