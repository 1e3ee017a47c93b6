/*
 * Decodes H.264 samples with libavcodec and converts each picture into a BGRA buffer from a pool.
 * create() checks the format, turns its parameter sets into an avcC record and installs that as
 * decoder extradata. It then opens the decoder and wraps the libav objects in a State. decode()
 * copies one sample into the reused packet, sends it, and drains every available frame. It reports
 * each picture, drop or error through the handler before returning. The pool is rebuilt whenever
 * the picture size changes.
 */
#include "platform/h264/h264_decompressor.h"

#include <cstring>
#include <vector>

#include "platform/h264/h264_parameter_sets.h"
#include "platform/h264/yuv_to_bgra.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace orvanta::media {

struct H264Decompressor::State {
  Options options;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::shared_ptr<PixelBufferPool> pool;
  YuvToBgra converter;

  // A State left by a failed create() may hold null members; the libav free functions accept
  // those, so early returns in create() clean up by dropping the State.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  // A size change replaces the pool. create() may return nothing, for example past maxBuffers, and
  // decode() turns that into kStatusAllocationFailed.
  PixelBufferPtr bufferFor(int width, int height) {
    if (!pool || pool->width() != width || pool->height() != height) {
      pool = PixelBufferPool::make(width, height, options.maxBuffers);
    }
    return pool->create();
  }
};

std::vector<std::uint8_t> h264AvcConfiguration(
    const std::vector<std::vector<std::uint8_t>>& parameterSets) {
  std::vector<const std::vector<std::uint8_t>*> sequenceSets;
  std::vector<const std::vector<std::uint8_t>*> pictureSets;
  for (const auto& set : parameterSets) {
    // Each set is written with a 16-bit length, so longer ones are skipped.
    if (set.empty() || set.size() > 0xFFFF) continue;
    const int type = h264NalType(set[0]);
    // The sequence set count fills the low five bits of one byte (at most 31); the picture set
    // count fills a whole byte (at most 255).
    if (type == kH264NalSequenceParameterSet && sequenceSets.size() < 31) {
      sequenceSets.push_back(&set);
    } else if (type == kH264NalPictureParameterSet && pictureSets.size() < 255) {
      pictureSets.push_back(&set);
    }
  }
  // Bytes 1 to 3 after the NAL header of the first sequence set are copied as profile, constraint
  // flags and level, so it needs at least 4 bytes.
  if (sequenceSets.empty() || sequenceSets.front()->size() < 4) return {};
  const auto& first = *sequenceSets.front();
  // Version 1, then 0xFF (length size minus one is 3, for 4-byte lengths), then 0xE0 | count; one
  // sequence set gives 0xE1.
  std::vector<std::uint8_t> record = {
      1, first[1], first[2], first[3], 0xFF, static_cast<std::uint8_t>(0xE0 | sequenceSets.size())};
  auto append = [&record](const std::vector<std::uint8_t>& set) {
    // Big-endian length first: a 0x0123-byte set is prefixed 0x01 0x23.
    record.push_back(static_cast<std::uint8_t>(set.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(set.size()));
    record.insert(record.end(), set.begin(), set.end());
  };
  for (const auto* set : sequenceSets) append(*set);
  record.push_back(static_cast<std::uint8_t>(pictureSets.size()));
  for (const auto* set : pictureSets) append(*set);
  return record;
}

std::unique_ptr<H264Decompressor> H264Decompressor::create(const VideoFormat& format) {
  return create(format, Options{});
}

std::unique_ptr<H264Decompressor> H264Decompressor::create(const VideoFormat& format,
                                                           Options options) {
  if (format.codec != VideoFormat::Codec::h264) return nullptr;
  const std::vector<std::uint8_t> avcC = h264AvcConfiguration(format.parameterSets);
  // Checked apart because h264AvcConfiguration succeeds with no picture set.
  bool hasPictureSet = false;
  for (const auto& set : format.parameterSets) {
    if (!set.empty() && h264NalType(set[0]) == kH264NalPictureParameterSet) hasPictureSet = true;
  }
  if (avcC.empty() || !hasPictureSet) return nullptr;

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->options = options;
  state->context = avcodec_alloc_context3(codec);
  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  if (state->context == nullptr || state->packet == nullptr || state->frame == nullptr) {
    return nullptr;
  }
  AVCodecContext* c = state->context;
  // av_mallocz zeroes the padding the decoder may read past the end.
  c->extradata = static_cast<std::uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (c->extradata == nullptr) return nullptr;
  std::memcpy(c->extradata, avcC.data(), avcC.size());
  c->extradata_size = static_cast<int>(avcC.size());
  // Frame threads hold back one picture per thread; slice threads and low delay give each
  // access unit's picture before the decode call returns.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = options.threads;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(c, codec, nullptr) < 0) return nullptr;
  return std::unique_ptr<H264Decompressor>(new H264Decompressor(std::move(state)));
}

H264Decompressor::H264Decompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}

H264Decompressor::~H264Decompressor() = default;

int H264Decompressor::decode(const SampleBuffer& sample, std::uint32_t& infoFlags,
                             const OutputHandler& output) {
  // Always 0 on return; drops go through the handler.
  infoFlags = 0;
  State& s = *state_;
  const MediaTime time = sample.presentationTime;
  // Tells the handler and returns the same status, so both agree.
  auto fail = [&](int status) {
    if (output) output(status, 0, nullptr, time);
    return status;
  };
  const std::vector<std::uint8_t>* bytes = sample.bytes();
  // Keeps the size within the int that av_new_packet takes.
  if (bytes == nullptr || bytes->empty() || bytes->size() > std::size_t(INT32_MAX) / 2) {
    return fail(kStatusUnsupportedData);
  }

  // A reference-counted packet with the zeroed padding the decoder reads past the end.
  AVPacket* packet = s.packet;
  av_packet_unref(packet);
  if (av_new_packet(packet, static_cast<int>(bytes->size())) < 0) {
    return fail(kStatusAllocationFailed);
  }
  std::memcpy(packet->data, bytes->data(), bytes->size());
  packet->pts = time.value;
  packet->dts = AV_NOPTS_VALUE;
  // Only a sample known not to depend on others is marked as key; an unknown dependency leaves it
  // unmarked.
  if (sample.dependsOnOthers.has_value() && !*sample.dependsOnOthers) {
    packet->flags |= AV_PKT_FLAG_KEY;
  }
  const int sent = avcodec_send_packet(s.context, packet);
  // The decoder keeps its own reference, so ours is released at once.
  av_packet_unref(packet);
  if (sent < 0) return fail(kStatusBadData);

  bool delivered = false;
  int status = kStatusOK;
  for (;;) {
    int received = avcodec_receive_frame(s.context, s.frame);
    // EAGAIN means the decoder wants more input: the sample is done, not failed.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      status = kStatusBadData;
      break;
    }
    AVFrame& frame = *s.frame;
    const MediaTime frameTime =
        frame.pts == AV_NOPTS_VALUE ? time : MediaTime::make(frame.pts, time.timescale);
    PixelBufferPtr image;
    if (frame.width >= 1 && frame.height >= 1 && frame.width <= kMaxPictureEdge &&
        frame.height <= kMaxPictureEdge) {
      image = s.bufferFor(frame.width, frame.height);
    }
    // The frame is released and draining goes on, but the remembered error makes the whole call
    // fail. Pictures already delivered stay delivered.
    if (!image) {
      av_frame_unref(s.frame);
      status = kStatusAllocationFailed;
      continue;
    }
    const bool converted =
        s.converter.convert(frame, image->mutableBaseAddress(), image->bytesPerRow());
    av_frame_unref(s.frame);
    if (!converted) {
      status = kStatusBadData;
      continue;
    }
    delivered = true;
    if (output) output(kStatusOK, 0, std::move(image), frameTime);
  }
  if (status != kStatusOK) return fail(status);
  // Only when nothing was delivered and no error occurred is the sample reported once as dropped.
  if (!delivered && output) output(kStatusOK, kInfoFrameDropped, nullptr, time);
  return kStatusOK;
}

// Only H.264 has a decompressor; every other codec gives null.
VideoDecompressorPtr makeVideoDecompressor(const VideoFormat& format) {
  if (format.codec == VideoFormat::Codec::h264) return H264Decompressor::create(format);
  return nullptr;
}

}  // namespace orvanta::media
