/*
 * Wraps libavcodec's libx264 encoder for the phone's synthetic picture. open configures the codec
 * context, takes the sequence and picture parameter sets from its extradata, and allocates one
 * frame and one packet reused for every picture. encode draws into that frame with drawPicture,
 * sends it, and gathers every packet the encoder returns into one access unit. videoConfigPayload
 * serialises the kept parameter sets; the destructor frees packet, frame and context.
 */
#include "phone/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>

namespace orvanta::phone {

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

// A unit runs from just after one 00 00 01 to the next; bytes before the first start code are
// dropped. For 00 00 00 01 67 AA 00 00 01 68 BB the result is {67 AA} and {68 BB}.
std::vector<std::vector<std::uint8_t>> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  auto close = [&](std::size_t end) {
    if (start == std::string::npos) return;
    // Trailing zeros belong to the next start code.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.emplace_back(data + start, data + end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close(size);
  return units;
}

std::unique_ptr<VideoEncoder> VideoEncoder::open(int width, int height, int fps,
                                                 std::string& error) {
  // The log level is global to libav in this process, not set for this encoder alone.
  av_log_set_level(AV_LOG_ERROR);  // no encoder statistics on stderr
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    error = "libavcodec has no libx264 encoder";
    return nullptr;
  }
  // Held by unique_ptr so every early return destroys the encoder, and the destructor frees what
  // was allocated by then.
  std::unique_ptr<VideoEncoder> encoder(new VideoEncoder());
  encoder->width_ = width;
  encoder->height_ = height;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  encoder->context_ = c;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // With pts counting up by one per picture, each picture lasts one frame interval.
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  // At most two seconds between key frames, e.g. 60 pictures at 30 fps.
  c->gop_size = 2 * fps;
  c->max_b_frames = 0;
  c->thread_count = 1;
  // This puts the parameter sets in extradata, where the loop below reads them.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "profile", "baseline", 0);
  av_opt_set(c->priv_data, "crf", "23", 0);
  av_opt_set(c->priv_data, "forced-idr", "1", 0);
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    error = fmt::format("cannot open libx264 at {}x{}: {}", width, height, avError(rc));
    return nullptr;
  }
  for (auto& unit : splitAnnexB(c->extradata, static_cast<std::size_t>(c->extradata_size))) {
    // The NAL type is the low five bits of the first byte; in H.264, 7 is a sequence and 8 a
    // picture parameter set.
    int type = unit.empty() ? 0 : unit[0] & 0x1F;
    if (type == 7 || type == 8) encoder->parameterSets_.push_back(std::move(unit));
  }
  // Ordering by type puts the sequence parameter set before the picture parameter set.
  std::stable_sort(encoder->parameterSets_.begin(), encoder->parameterSets_.end(),
                   [](const auto& a, const auto& b) { return (a[0] & 0x1F) < (b[0] & 0x1F); });
  if (encoder->parameterSets_.size() < 2) {
    error = "libx264 gave no parameter sets";
    return nullptr;
  }
  encoder->frame_ = av_frame_alloc();
  encoder->frame_->format = AV_PIX_FMT_YUV420P;
  encoder->frame_->width = width;
  encoder->frame_->height = height;
  // A line size may exceed the width, so encode passes the line sizes to drawPicture as strides.
  rc = av_frame_get_buffer(encoder->frame_, 0);
  if (rc < 0) {
    error = fmt::format("cannot allocate a picture: {}", avError(rc));
    return nullptr;
  }
  encoder->packet_ = av_packet_alloc();
  return encoder;
}

VideoEncoder::~VideoEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::vector<std::uint8_t> VideoEncoder::videoConfigPayload() const {
  std::vector<std::uint8_t> out;
  // One byte of count, then two length bytes per set: a 25-byte set is preceded by 0x00 0x19.
  out.push_back(static_cast<std::uint8_t>(parameterSets_.size()));
  for (const auto& set : parameterSets_) {
    out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(set.size() & 0xFF));
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

std::optional<VideoEncoder::AccessUnit> VideoEncoder::encode(const FrameStamp& stamp,
                                                             const PictureStyle& style,
                                                             bool forceKeyFrame) {
  // The encoder may still hold the frame's buffers; this gives a writable buffer before drawing.
  if (av_frame_make_writable(frame_) < 0) return std::nullopt;
  // Cb's line size serves as the stride of both chroma planes.
  PicturePlanes planes{frame_->data[0],     frame_->data[1], frame_->data[2], frame_->linesize[0],
                       frame_->linesize[1], width_,          height_};
  drawPicture(planes, stamp, style);
  frame_->pts = pts_++;
  // AV_PICTURE_TYPE_I asks for a key frame, which forced-idr makes an IDR picture; NONE leaves the
  // choice to the encoder.
  frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context_, frame_) < 0) return std::nullopt;
  AccessUnit unit;
  bool got = false;
  // All waiting packets are appended into one unit, which counts as a key frame if any packet is
  // flagged as one.
  while (avcodec_receive_packet(context_, packet_) == 0) {
    unit.annexB.insert(unit.annexB.end(), packet_->data, packet_->data + packet_->size);
    unit.keyFrame = unit.keyFrame || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    got = true;
    av_packet_unref(packet_);
  }
  // No packet for this picture, for example when the encoder wants more input, gives nothing, as a
  // failure does.
  if (!got) return std::nullopt;
  return unit;
}

}  // namespace orvanta::phone
