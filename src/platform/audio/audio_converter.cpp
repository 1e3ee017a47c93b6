/*
 * Wraps a swresample context for AudioConverter: make turns both formats into channel layouts,
 * sample formats and whole rates, sets a one-to-one channel matrix and initializes the context;
 * convert checks both buffers against the stored formats and hands their planes to swr_convert,
 * whose context keeps held-back samples from one call to the next.
 */
#include "platform/audio/audio_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace orvanta::audio {

struct AudioConverter::Impl {
  SwrContext* swr = nullptr;
  ~Impl() { swr_free(&swr); }
};

namespace {

// A one-channel format counts as packed even when non-interleaved, since one plane and one
// interleaved channel hold the same bytes.
AVSampleFormat sampleFormat(const AudioFormat& format) {
  const bool planar = !format.isInterleaved() && format.channelCount() > 1;
  if (format.isFloat()) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
  return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
}

// The resampler works with whole rates.
std::optional<int> wholeRate(double rate) {
  // A rate of 44100.4 becomes 44100; one that rounds below 1 or above INT_MAX gives nothing, and
  // make then fails.
  const double rounded = std::round(rate);
  if (rounded < 1 || rounded > INT_MAX) return std::nullopt;
  return int(rounded);
}

// The planes of a buffer as the resampler takes them.
void planes(const PCMBuffer& buffer, std::vector<std::uint8_t*>& out) {
  // One pointer per buffer of the list: a single one for interleaved formats, one per channel
  // otherwise, matching swresample's packed and planar layouts.
  const AudioBufferList* list = buffer.audioBufferList();
  out.resize(list->numberBuffers);
  for (std::uint32_t i = 0; i < list->numberBuffers; ++i) {
    out[i] = static_cast<std::uint8_t*>(list->buffers[i].data);
  }
}

}  // namespace

AudioConverter::AudioConverter(const AudioFormat& source, const AudioFormat& target,
                               std::unique_ptr<Impl> impl)
    : source_(source), target_(target), impl_(std::move(impl)) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& source,
                                                     const AudioFormat& target) {
  const auto inRate = wholeRate(source.sampleRate());
  const auto outRate = wholeRate(target.sampleRate());
  if (!inRate || !outRate) return nullptr;
  const int inChannels = int(source.channelCount());
  const int outChannels = int(target.channelCount());

  AVChannelLayout inLayout{};
  AVChannelLayout outLayout{};
  av_channel_layout_default(&inLayout, inChannels);
  av_channel_layout_default(&outLayout, outChannels);

  auto impl = std::make_unique<Impl>();
  const int rc = swr_alloc_set_opts2(&impl->swr, &outLayout, sampleFormat(target), *outRate,
                                     &inLayout, sampleFormat(source), *inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || impl->swr == nullptr) return nullptr;

  // An explicit matrix: the resampler's own would lower a mono source by 3 dB on each side and
  // mix channels by their speaker positions.
  std::vector<double> matrix(std::size_t(inChannels) * std::size_t(outChannels), 0.0);
  for (int out = 0; out < outChannels; ++out) {
    const int in = inChannels == 1 ? 0 : out;
    if (in < inChannels) matrix[std::size_t(out) * std::size_t(inChannels) + std::size_t(in)] = 1.0;
  }
  // The matrix is set between allocating the options and swr_init, with inChannels as the stride
  // between rows.
  if (swr_set_matrix(impl->swr, matrix.data(), inChannels) < 0) return nullptr;
  if (swr_init(impl->swr) < 0) return nullptr;
  return std::unique_ptr<AudioConverter>(new AudioConverter(source, target, std::move(impl)));
}

AudioConverter::OutputStatus AudioConverter::convert(const PCMBuffer* input, PCMBuffer& output) {
  // The output length is zeroed first, so every error return leaves it empty.
  output.setFrameLength(0);
  if (!(output.format() == target_)) return OutputStatus::error;
  if (input != nullptr && !(input->format() == source_)) return OutputStatus::error;

  // A null input array would flush the resampler (end of stream); an empty input never does,
  // so the samples it holds back stay for the next call.
  static std::uint8_t nothing[16] = {};
  // kMaxChannels slots cover any channel count; with a null input swr_convert still gets this
  // non-null array and 0 frames.
  std::vector<std::uint8_t*> in(AudioFormat::kMaxChannels, nothing);
  std::vector<std::uint8_t*> out;
  if (input != nullptr) planes(*input, in);
  planes(output, out);
  const int inFrames = input != nullptr ? int(input->frameLength()) : 0;
  // swr_convert takes an int count, so a capacity above INT_MAX is clamped.
  const int capacity = int(std::min<std::uint32_t>(output.frameCapacity(), INT_MAX));

  const int produced = swr_convert(impl_->swr, out.data(), capacity,
                                   const_cast<const std::uint8_t**>(in.data()), inFrames);
  if (produced < 0) return OutputStatus::error;
  output.setFrameLength(std::uint32_t(produced));
  // Example: capacity 480 and 480 produced gives haveData, so more may be waiting for a further
  // call; 300 produced means nothing more is available now.
  return produced == capacity ? OutputStatus::haveData : OutputStatus::inputRanDry;
}

}  // namespace orvanta::audio
