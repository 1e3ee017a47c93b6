// Real H.264 for tests and benchmarks, encoded on the spot with libavcodec's libx264.
//
// The stream is shaped like the phone's: the parameter sets come on their own (as a videoConfig
// payload carries them), then one Annex B access unit per picture with its key-frame flag.
// Pictures are flat by default (one luma and chroma value per frame, so a decoded BGRA picture
// can be checked against a known colour within a small tolerance); a fill function can draw
// anything else.
//
//   auto stream = orvanta::test::encodeGreyFrames(64, 48, {40, 200});  // or encodeH264(options)
//   parser.setParameterSets(stream->configPayload());
//   for (auto& unit : stream->accessUnits) parser.sampleBuffer(unit.annexB, unit.keyFrame);
//
// Link the target orvanta_test_h264 (include path, libavcodec, libavutil).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::test {

// One flat picture: every luma sample `y`, every chroma sample `u` and `v` (128, 128 is grey).
struct FlatPicture {
  std::uint8_t y = 128;
  std::uint8_t u = 128;
  std::uint8_t v = 128;
};

struct H264AccessUnit {
  std::vector<std::uint8_t> annexB;  // NAL units, each after a 4-byte start code 0 0 0 1
  bool keyFrame = false;
};

struct H264Stream {
  int width = 0;
  int height = 0;
  // Sequence and picture parameter sets: NAL units without start code or length prefix.
  std::vector<std::vector<std::uint8_t>> parameterSets;
  std::vector<H264AccessUnit> accessUnits;

  // The videoConfig payload for these parameter sets: their count in one byte, then each set
  // after its length as a 16-bit big-endian number.
  std::vector<std::uint8_t> configPayload() const {
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(parameterSets.size())};
    for (const auto& set : parameterSets) {
      payload.push_back(static_cast<std::uint8_t>(set.size() >> 8));
      payload.push_back(static_cast<std::uint8_t>(set.size()));
      payload.insert(payload.end(), set.begin(), set.end());
    }
    return payload;
  }
};

struct H264FixtureOptions {
  int width = 64;   // even
  int height = 48;  // even
  // One flat picture per frame; ignored when `fill` is set.
  std::vector<FlatPicture> frames;
  // With `fill`: the number of frames, each drawn by fill(frame, index) into a YUV 4:2:0 frame.
  int frameCount = 0;
  std::function<void(AVFrame& frame, int index)> fill;
  // Key frames every this many frames; 0: only the first frame.
  int keyFrameInterval = 0;
  // Another value gives other parameter sets for the same size (a different reference count).
  int parameterVariant = 0;
  // Colour signalling written into the sequence parameter set.
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
  bool fullRange = false;
  int framesPerSecond = 30;
  std::string preset = "ultrafast";
  std::string profile;       // "" keeps the preset's
  std::int64_t bitRate = 0;  // bits per second; 0: constant quality (crf 16)
  int encoderThreads = 1;
  // Extra libx264 options ("key=value:key=value"), appended after the fixture's own.
  std::string x264Params;
};

// The Annex B byte string's NAL units (start codes removed).
inline std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data,
                                                          std::size_t size) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  auto close = [&](std::size_t end) {
    if (start && end > *start) units.emplace_back(data + *start, data + end);
  };
  while (i + 2 < size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      std::size_t end = i;
      while (end > (start ? *start : 0) && data[end - 1] == 0)
        --end;  // zero_byte before a start code
      close(end);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(size);
  return units;
}

// Encodes the frames. Nothing when libx264 is missing or refuses the options.
// Lowers libav's process-wide log level to errors (libx264 prints its settings otherwise).
inline std::optional<H264Stream> encodeH264(const H264FixtureOptions& options) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return std::nullopt;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  auto cleanup = [&] {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
  };
  if (c == nullptr || frame == nullptr || packet == nullptr) {
    cleanup();
    return std::nullopt;
  }
  const int count = options.fill ? options.frameCount : static_cast<int>(options.frames.size());
  c->width = options.width;
  c->height = options.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, options.framesPerSecond};
  c->framerate = AVRational{options.framesPerSecond, 1};
  c->gop_size = options.keyFrameInterval > 0 ? options.keyFrameInterval : 1 << 20;
  c->max_b_frames = 0;
  c->thread_count = options.encoderThreads;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in extradata, not in the frames
  c->colorspace = options.colorSpace;
  c->color_range = options.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (options.bitRate > 0) {
    c->bit_rate = options.bitRate;
    c->rc_max_rate = options.bitRate;
    c->rc_buffer_size = static_cast<int>(options.bitRate);
  }
  av_opt_set(c->priv_data, "preset", options.preset.c_str(), 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (!options.profile.empty()) av_opt_set(c->priv_data, "profile", options.profile.c_str(), 0);
  if (options.bitRate == 0) av_opt_set(c->priv_data, "crf", "16", 0);
  std::string params = "scenecut=0:ref=" + std::to_string(1 + options.parameterVariant);
  if (!options.x264Params.empty()) params += ":" + options.x264Params;
  av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    cleanup();
    return std::nullopt;
  }

  H264Stream stream;
  stream.width = options.width;
  stream.height = options.height;
  stream.parameterSets = splitAnnexB(c->extradata, static_cast<std::size_t>(c->extradata_size));
  // Only the sequence and picture parameter sets travel in the configuration.
  std::erase_if(stream.parameterSets, [](const std::vector<std::uint8_t>& set) {
    const int type = set.empty() ? 0 : (set[0] & 0x1F);
    return type != 7 && type != 8;
  });

  auto drain = [&]() -> bool {
    for (;;) {
      int r = avcodec_receive_packet(c, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      H264AccessUnit unit;
      unit.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // libx264 writes start codes already; rewrite them uniformly as 0 0 0 1.
      for (auto& nal : splitAnnexB(packet->data, static_cast<std::size_t>(packet->size))) {
        unit.annexB.insert(unit.annexB.end(), {0, 0, 0, 1});
        unit.annexB.insert(unit.annexB.end(), nal.begin(), nal.end());
      }
      stream.accessUnits.push_back(std::move(unit));
      av_packet_unref(packet);
    }
  };

  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = options.width;
  frame->height = options.height;
  bool ok = av_frame_get_buffer(frame, 0) >= 0;
  for (int i = 0; ok && i < count; ++i) {
    ok = av_frame_make_writable(frame) >= 0;
    if (!ok) break;
    if (options.fill) {
      options.fill(*frame, i);
    } else {
      const FlatPicture& p = options.frames[static_cast<std::size_t>(i)];
      for (int row = 0; row < options.height; ++row) {
        std::memset(frame->data[0] + row * frame->linesize[0], p.y, std::size_t(options.width));
      }
      for (int row = 0; row < options.height / 2; ++row) {
        std::memset(frame->data[1] + row * frame->linesize[1], p.u, std::size_t(options.width / 2));
        std::memset(frame->data[2] + row * frame->linesize[2], p.v, std::size_t(options.width / 2));
      }
    }
    frame->pts = i;
    ok = avcodec_send_frame(c, frame) >= 0 && drain();
  }
  if (ok) ok = avcodec_send_frame(c, nullptr) >= 0 && drain();
  cleanup();
  if (!ok) return std::nullopt;
  return stream;
}

// Flat grey frames of the given luma levels.
inline std::optional<H264Stream> encodeGreyFrames(int width, int height,
                                                  const std::vector<std::uint8_t>& levels,
                                                  int parameterVariant = 0,
                                                  int keyFrameInterval = 0) {
  H264FixtureOptions options;
  options.width = width;
  options.height = height;
  for (std::uint8_t level : levels) options.frames.push_back({level, 128, 128});
  options.parameterVariant = parameterVariant;
  options.keyFrameInterval = keyFrameInterval;
  return encodeH264(options);
}

// The BGRA value (each of B, G and R) that a grey luma level decodes to.
inline int expectedGreyValue(std::uint8_t luma, bool fullRange = false) {
  if (fullRange) return luma;
  return std::clamp(static_cast<int>(std::lround((luma - 16) * 255.0 / 219.0)), 0, 255);
}

// The NAL units of an Annex B access unit, each after a 4-byte big-endian length: the form the
// decoder takes.
inline std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& annexB) {
  std::vector<std::uint8_t> out;
  for (const auto& nal : splitAnnexB(annexB.data(), annexB.size())) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace orvanta::test
