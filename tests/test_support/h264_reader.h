// Decodes H.264 for tests with libavcodec: parameter sets and Annex B access units in, the luma
// plane of every picture out. Link PkgConfig::LIBAVCODEC and PkgConfig::LIBAVUTIL.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace orvanta::test {

// One decoded picture's Y plane, copied out of the decoder's frame with the per-row padding
// (linesize) dropped. The sample at column x and row y is at index y * width + x.
struct LumaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // width x height, tightly packed
};

class H264Reader {
 public:
  // `parameterSets`: the SPS and PPS without start codes.
  explicit H264Reader(const std::vector<std::vector<std::uint8_t>>& parameterSets) {
    // This level is process-wide, so it quietens every libav user in the process, not just this
    // reader.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    // The parameter sets are joined in Annex B form, each after 0 0 0 1. The decoder then reads
    // them in the same start-code form as the access units passed to decode.
    std::vector<std::uint8_t> extradata;
    for (const auto& set : parameterSets) {
      extradata.insert(extradata.end(), {0, 0, 0, 1});
      extradata.insert(extradata.end(), set.begin(), set.end());
    }
    // libavcodec may read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of extradata, and
    // those bytes must be zero. The context then owns this buffer, and avcodec_free_context
    // releases it.
    context_->extradata =
        static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context_->extradata, extradata.data(), extradata.size());
    context_->extradata_size = static_cast<int>(extradata.size());
    context_->thread_count = 1;
    // With low delay, the decoder outputs each picture as soon as it is complete instead of
    // holding frames back for reordering. decode relies on this to return the access unit's own
    // picture.
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // If opening fails, decode returns nothing. packet_ and frame_ are still allocated, and the
    // destructor frees them.
    ok_ = avcodec_open2(context_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Reader() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  H264Reader(const H264Reader&) = delete;
  H264Reader& operator=(const H264Reader&) = delete;

  bool ok() const { return ok_; }

  // The pictures this access unit completes (with low delay: the picture itself).
  std::vector<LumaPicture> decode(const std::vector<std::uint8_t>& annexB) {
    std::vector<LumaPicture> out;
    if (!ok_) return out;
    // The input gets the same zeroed padding. avcodec_send_packet copies packet data that is not
    // reference-counted, so this local buffer only has to last for that one call.
    std::vector<std::uint8_t> padded(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), annexB.data(), annexB.size());
    packet_->data = padded.data();
    packet_->size = static_cast<int>(annexB.size());
    if (avcodec_send_packet(context_, packet_) < 0) return out;
    // The loop ends when receive stops returning 0, either because the decoder needs more input or
    // because of an error. av_frame_unref gives the decoder's buffer back so that frame_ can be
    // reused on the next pass.
    while (avcodec_receive_frame(context_, frame_) == 0) {
      LumaPicture picture;
      picture.width = frame_->width;
      picture.height = frame_->height;
      picture.luma.resize(static_cast<std::size_t>(frame_->width) * frame_->height);
      for (int y = 0; y < frame_->height; ++y) {
        std::memcpy(picture.luma.data() + static_cast<std::size_t>(y) * frame_->width,
                    frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                    static_cast<std::size_t>(frame_->width));
      }
      out.push_back(std::move(picture));
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace orvanta::test
