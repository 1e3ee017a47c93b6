/*
 * Decodes an audio file with libavformat and libavcodec, turns each decoded frame into planar
 * float through a libswresample context kept in Impl, and separately converts a whole planar
 * signal to another rate and channel count in one resampler pass. open builds the chain of format
 * context, chosen audio stream, opened decoder and converter, and returns nothing if any link
 * fails. readAll then feeds packets through that chain until end of file, flushes the decoder and
 * then the converter, and appends to one vector per channel. Each libav object is owned by a
 * unique_ptr whose deleter calls the matching free function, so every early return releases what
 * was allocated so far.
 */
#include "platform/audiofile/audio_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

namespace orvanta::audio {

namespace {

std::string errorText(int code) {
  // The buffer is zeroed so the result is a terminated string even if av_strerror writes nothing.
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  // The libav free functions take a pointer to the pointer so they can null it; the deleter hands
  // them the address of its own copy.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// A resampler between two planar float signals of `channels` channels.
SwrPtr makeFloatResampler(int channels, int inRate, int outRate) {
  // Both sides use the same default layout for the channel count, so only the rate changes.
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* raw = nullptr;
  const int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, outRate, &layout,
                                     AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  // Wrapped before the checks so a failing swr_init still frees the context.
  SwrPtr swr(raw);
  if (rc < 0 || !swr || swr_init(swr.get()) < 0) return nullptr;
  return swr;
}

}  // namespace

// Members are destroyed in reverse order: the converter, then the decoder, then the input is
// closed.
struct AudioFile::Impl {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  int stream = -1;
  SwrPtr toFloat;  // the decoder's samples to planar float, same rate and channels
};

std::unique_ptr<AudioFile> AudioFile::open(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing; it just yields
  // nothing.
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto impl = std::make_unique<Impl>();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  impl->format.reset(format);
  // Probes the file so the stream parameters used below are filled in.
  if (avformat_find_stream_info(format, nullptr) < 0) return nullptr;
  const AVCodec* decoder = nullptr;
  impl->stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (impl->stream < 0 || decoder == nullptr) return nullptr;
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return nullptr;
  // Copies the chosen stream's parameters (rate, layout, sample format) into the decoder context.
  if (avcodec_parameters_to_context(impl->codec.get(), format->streams[impl->stream]->codecpar) <
      0) {
    return nullptr;
  }
  if (avcodec_open2(impl->codec.get(), decoder, nullptr) < 0) return nullptr;
  AVCodecContext* c = impl->codec.get();
  // A zero rate or channel count is rejected because readAll and the converter need both.
  if (c->sample_rate <= 0 || c->ch_layout.nb_channels <= 0) return nullptr;
  SwrContext* raw = nullptr;
  // This converter changes only the sample format, from the decoder's own to planar float at the
  // same rate and layout; on failure the context is freed here because nothing owns it yet.
  if (swr_alloc_set_opts2(&raw, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &c->ch_layout,
                          c->sample_fmt, c->sample_rate, 0, nullptr) < 0) {
    swr_free(&raw);
    return nullptr;
  }
  impl->toFloat.reset(raw);
  if (swr_init(impl->toFloat.get()) < 0) return nullptr;
  // The constructor is private, so make_unique cannot be used.
  return std::unique_ptr<AudioFile>(new AudioFile(std::move(impl)));
}

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFile::~AudioFile() = default;

double AudioFile::sampleRate() const { return impl_->codec->sample_rate; }
std::uint32_t AudioFile::channelCount() const {
  return std::uint32_t(impl_->codec->ch_layout.nb_channels);
}

std::optional<FloatPlanes> AudioFile::readAll(std::string& error) {
  const int channels = int(channelCount());
  FloatPlanes planes;
  planes.sampleRate = sampleRate();
  planes.channels.resize(std::size_t(channels));

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) {
    error = errorText(AVERROR(ENOMEM));
    return std::nullopt;
  }
  std::vector<float> scratch;
  // One destination pointer per channel, aimed into scratch on each call of append.
  std::vector<std::uint8_t*> outPointers(static_cast<std::size_t>(channels), nullptr);

  // Appends `count` converted frames from `in` (null to drain the converter).
  auto append = [&](const std::uint8_t** in, int count) -> bool {
    // An upper bound on the output for `count` input frames plus what the converter holds; scratch
    // then holds one block of `room` floats per channel, so with 2 channels and room 1152 it is
    // 2304 floats and channel 1 starts at 1152.
    const int room = swr_get_out_samples(impl_->toFloat.get(), count);
    if (room < 0) return false;
    // Nothing to produce, as when draining an empty converter.
    if (room == 0) return true;
    scratch.resize(std::size_t(room) * std::size_t(channels));
    for (int ch = 0; ch < channels; ++ch) {
      outPointers[std::size_t(ch)] =
          reinterpret_cast<std::uint8_t*>(scratch.data() + std::size_t(ch) * std::size_t(room));
    }
    const int got = swr_convert(impl_->toFloat.get(), outPointers.data(), room, in, count);
    if (got < 0) {
      error = errorText(got);
      return false;
    }
    // Only the first `got` floats of each block are kept, since the converter may yield fewer than
    // `room`.
    for (int ch = 0; ch < channels; ++ch) {
      const float* src = scratch.data() + std::size_t(ch) * std::size_t(room);
      planes.channels[std::size_t(ch)].insert(planes.channels[std::size_t(ch)].end(), src,
                                              src + got);
    }
    return true;
  };

  // Takes every frame the decoder has ready.
  auto drainDecoder = [&]() -> bool {
    while (true) {
      const int rc = avcodec_receive_frame(impl_->codec.get(), frame.get());
      // EAGAIN means the decoder wants more input and EOF means it is fully flushed; both end the
      // drain normally.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        error = errorText(rc);
        return false;
      }
      const bool ok =
          append(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      // The frame is unreferenced before `ok` is checked, so it is released on failure too.
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
  };

  while (true) {
    const int rc = av_read_frame(impl_->format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      error = errorText(rc);
      return std::nullopt;
    }
    // Packets of other streams are dropped.
    if (packet->stream_index != impl_->stream) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(impl_->codec.get(), packet.get());
    av_packet_unref(packet.get());
    // A damaged packet is skipped, as players do; anything else ends the read.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
      error = errorText(sent);
      return std::nullopt;
    }
    if (!drainDecoder()) return std::nullopt;
  }
  // A null packet puts the decoder into draining mode, so the drain below runs until AVERROR_EOF.
  avcodec_send_packet(impl_->codec.get(), nullptr);
  if (!drainDecoder()) return std::nullopt;
  // Flushes the samples the converter still buffers.
  if (!append(nullptr, 0)) return std::nullopt;
  return planes;
}

ConvertResult convertPlanes(const FloatPlanes& input, double rate, std::uint32_t channels,
                            std::size_t capacityFrames) {
  ConvertResult result;
  // The output is cleared so an error never carries partial samples.
  const auto fail = [&](std::string text) {
    result.status = ConvertStatus::error;
    result.error = std::move(text);
    result.output = {};
    return result;
  };
  // The resampler takes whole-number rates, so a rate such as 44100.5 is rejected here rather than
  // silently truncated.
  if (input.channels.empty() || input.sampleRate <= 0 || rate <= 0 || channels == 0 ||
      !std::isfinite(rate) || std::round(rate) != rate ||
      std::round(input.sampleRate) != input.sampleRate) {
    return fail("unsupported conversion");
  }
  const std::size_t frames = input.frames();
  // Keeps the frame count well inside int range for the int casts and the resampler's counts.
  if (frames > std::size_t(INT32_MAX / 2)) return fail("input too long");
  result.output.sampleRate = rate;
  result.output.channels.assign(channels, {});
  // Empty input or zero capacity gives endOfStream with the right number of empty channels.
  if (frames == 0 || capacityFrames == 0) {
    result.status = ConvertStatus::endOfStream;
    return result;
  }

  // Channel i of the output reads channel min(i, last) of the input.
  std::vector<const std::uint8_t*> inPointers(channels);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    // With a mono input and 2 output channels, both pointers aim at plane 0; every plane used must
    // match channel 0's length.
    const auto& plane = input.channels[std::min<std::size_t>(ch, input.channels.size() - 1)];
    if (plane.size() != frames) return fail("channels of different lengths");
    inPointers[ch] = reinterpret_cast<const std::uint8_t*>(plane.data());
  }

  // Both sides already have the output channel count, since the channel mapping was done by the
  // pointers.
  SwrPtr swr = makeFloatResampler(int(channels), int(input.sampleRate), int(rate));
  if (!swr) return fail("no resampler for this conversion");

  const std::int64_t expected =
      swr_get_out_samples(swr.get(), int(std::min<std::size_t>(frames, INT32_MAX)));
  // 1024 extra frames leave room for the tail flushed below; for 48000 frames from 48000 to 44100
  // that is about 44100 plus 1024.
  const std::size_t room = std::size_t(std::max<std::int64_t>(expected, 0)) + 1024;
  for (auto& plane : result.output.channels) plane.resize(room);
  std::vector<std::uint8_t*> outPointers(channels);
  std::size_t produced = 0;
  auto convert = [&](const std::uint8_t** in, int count) -> int {
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      outPointers[ch] =
          reinterpret_cast<std::uint8_t*>(result.output.channels[ch].data() + produced);
    }
    // Each call writes after what is already produced and is limited to the room left.
    return swr_convert(swr.get(), outPointers.data(), int(room - produced), in, count);
  };
  const int got = convert(inPointers.data(), int(frames));
  if (got < 0) return fail(errorText(got));
  produced += std::size_t(got);
  // The end of the signal: what the resampler still holds.
  while (produced < room) {
    const int tail = convert(nullptr, 0);
    if (tail < 0) return fail(errorText(tail));
    if (tail == 0) break;
    produced += std::size_t(tail);
  }
  // Frames beyond the capacity are dropped: with capacity 1000 and 45124 produced, 1000 remain.
  produced = std::min(produced, capacityFrames);
  for (auto& plane : result.output.channels) plane.resize(produced);
  result.status = produced > 0 ? ConvertStatus::haveData : ConvertStatus::endOfStream;
  return result;
}

}  // namespace orvanta::audio
