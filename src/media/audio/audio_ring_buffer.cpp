#include "media/audio/audio_ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace orvanta {

std::unique_ptr<AudioRingBuffer> AudioRingBuffer::make(int channels, double sampleRate) {
  if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return nullptr;
  if (channels < 1 || channels > kMaxChannels) return nullptr;
  const std::int64_t capacity =
      std::max<std::int64_t>(kMinCapacityFrames, std::llround(sampleRate));

  std::unique_ptr<AudioRingBuffer> ring(new (std::nothrow) AudioRingBuffer);
  if (!ring) return nullptr;
  ring->storage_.reset(new (std::nothrow) float[std::size_t(capacity) * std::size_t(channels)]());
  ring->head_.reset(new (std::nothrow) Cell);
  ring->tail_.reset(new (std::nothrow) Cell);
  ring->underrun_.reset(new (std::nothrow) Cell);
  ring->overrun_.reset(new (std::nothrow) Cell);
  ring->skipped_.reset(new (std::nothrow) Cell);
  ring->newest_.reset(new (std::nothrow) Cell);
  if (!ring->storage_ || !ring->head_ || !ring->tail_ || !ring->underrun_ || !ring->overrun_ ||
      !ring->skipped_ || !ring->newest_) {
    return nullptr;
  }
  ring->capacity_ = capacity;
  ring->maxWait_ = std::max<std::int64_t>(1, std::llround(sampleRate * kMaxWaitSeconds));
  ring->catchUp_ =
      std::min<std::int64_t>(ring->maxWait_, std::llround(sampleRate * kCatchUpSeconds));
  ring->channels_ = channels;
  return ring;
}

AudioRingBuffer::~AudioRingBuffer() = default;

RingState AudioRingBuffer::state() const {
  RingState state;
  state.storage = storage_.get();
  state.capacity = capacity_;
  state.channels = channels_;
  state.head = &head_->value;
  state.tail = &tail_->value;
  state.underrun = &underrun_->value;
  state.overrun = &overrun_->value;
  state.skipped = &skipped_->value;
  state.newest = &newest_->value;
  state.maxWaitFrames = maxWait_;
  state.catchUpFrames = catchUp_;
  return state;
}

std::int64_t AudioRingBuffer::head() const { return head_->value.load(std::memory_order_acquire); }
std::int64_t AudioRingBuffer::tail() const { return tail_->value.load(std::memory_order_acquire); }
std::int64_t AudioRingBuffer::underrun() const {
  return underrun_->value.load(std::memory_order_relaxed);
}
std::int64_t AudioRingBuffer::overrun() const {
  return overrun_->value.load(std::memory_order_relaxed);
}
std::int64_t AudioRingBuffer::skipped() const {
  return skipped_->value.load(std::memory_order_relaxed);
}
std::int64_t AudioRingBuffer::newest() const {
  return newest_->value.load(std::memory_order_relaxed);
}
std::int64_t AudioRingBuffer::framesHeld() const {
  const std::int64_t t = tail();
  return std::max<std::int64_t>(0, head() - t);
}

std::int64_t AudioRingBuffer::freeFrames() const {
  return std::max<std::int64_t>(0, capacity_ - framesHeld());
}

void AudioRingBuffer::addOverrun(std::int64_t frames) {
  if (frames <= 0) return;
  overrun_->value.store(overrun_->value.load(std::memory_order_relaxed) + frames,
                        std::memory_order_relaxed);
}

void AudioRingBuffer::write(const audio::PCMBuffer& buffer) {
  std::int64_t n = buffer.frameLength();
  if (n == 0) return;
  if (!buffer.format().isFloat()) return;  // the ring holds 32-bit float words only

  // The source: interleaved words of the first buffer, or one plane per channel.
  const float* interleaved = nullptr;
  float* const* planes = nullptr;
  std::int64_t sourceChannels = 0;
  if (buffer.format().isInterleaved()) {
    const audio::AudioBufferList* list = buffer.audioBufferList();
    if (list->numberBuffers == 0 || list->buffers[0].data == nullptr) return;
    interleaved = static_cast<const float*>(list->buffers[0].data);
    sourceChannels = std::max<std::uint32_t>(list->buffers[0].numberChannels, 1);
    n = std::min<std::int64_t>(n,
                               std::int64_t(list->buffers[0].dataByteSize) / (4 * sourceChannels));
  } else {
    planes = buffer.floatChannelData();
    if (planes == nullptr) return;
    sourceChannels = buffer.format().channelCount();
  }

  const std::int64_t start = head_->value.load(std::memory_order_relaxed);
  std::int64_t head = start;
  const std::int64_t tail = tail_->value.load(std::memory_order_acquire);
  const std::int64_t ringChannels = channels_;
  std::int64_t i = 0;
  for (; i < n; ++i) {
    if (head - tail >= capacity_) break;  // full
    float* slot = storage_.get() + (head % capacity_) * ringChannels;
    for (std::int64_t j = 0; j < ringChannels; ++j) {
      std::int64_t source = j;
      if (j >= sourceChannels) {
        if (sourceChannels != 1) {
          slot[j] = 0.0f;
          continue;
        }
        source = 0;  // a mono source goes to every ring channel
      }
      slot[j] =
          interleaved != nullptr ? interleaved[sourceChannels * i + source] : planes[source][i];
    }
    ++head;
  }
  // Where this write began, published with the write counter that makes its frames visible (a
  // write that wrote nothing leaves the newest one in place).
  if (head > start) newest_->value.store(start, std::memory_order_relaxed);
  head_->value.store(head, std::memory_order_release);
  // The newest frames of this buffer did not fit; what is in the ring is never overwritten.
  addOverrun(n - i);
}

void AudioRingBuffer::reset() {
  head_->value.store(0, std::memory_order_relaxed);
  tail_->value.store(0, std::memory_order_relaxed);
  underrun_->value.store(0, std::memory_order_relaxed);
  overrun_->value.store(0, std::memory_order_relaxed);
  skipped_->value.store(0, std::memory_order_relaxed);
  newest_->value.store(0, std::memory_order_relaxed);
  std::fill_n(storage_.get(), std::size_t(capacity_) * std::size_t(channels_), 0.0f);
}

namespace RealtimeRender {

void process(audio::AudioBufferList* output, const RingState& state) {
  if (output == nullptr || output->numberBuffers == 0) return;
  const audio::AudioBuffer& first = output->buffers[0];
  const std::int64_t channels = std::max<std::uint32_t>(first.numberChannels, 1);
  if (first.dataByteSize == 0 || first.dataByteSize < 4 * channels) return;
  render(state, output, std::int64_t(first.dataByteSize) / (4 * channels));
}

void render(const RingState& state, audio::AudioBufferList* output, std::int64_t frames) {
  if (frames <= 0 || output == nullptr) return;
  std::int64_t tail = state.tail->load(std::memory_order_relaxed);
  const std::int64_t head = state.head->load(std::memory_order_acquire);
  if (state.maxWaitFrames > 0 && state.skipped != nullptr && state.newest != nullptr) {
    // Read after the write counter: at least as new as the write that made `head`. At or past
    // `head` it belongs to a write still under way, whose start says nothing about what is
    // visible: this cycle leaves the ring alone.
    const std::int64_t newest = state.newest->load(std::memory_order_relaxed);
    if (newest < head && newest - tail > state.maxWaitFrames) {
      // Too much waited: the oldest frames go, never into the newest write. Only this side moves
      // the read counter; the frames between its old and new value are never read. The count is
      // stored before the read counter is published below, so whoever sees the new read counter
      // sees the count too.
      const std::int64_t keep = std::max({state.catchUpFrames, head - newest, frames});
      const std::int64_t drop = head - tail - keep;
      if (drop > 0) {
        tail += drop;
        state.skipped->store(state.skipped->load(std::memory_order_relaxed) + drop,
                             std::memory_order_relaxed);
      }
    }
  }
  const std::int64_t n = std::clamp<std::int64_t>(head - tail, 0, frames);
  const std::int64_t ringChannels = state.channels;

  if (output->numberBuffers == 1) {
    audio::AudioBuffer& buffer = output->buffers[0];
    if (buffer.data != nullptr) {
      auto* out = static_cast<float*>(buffer.data);
      const std::int64_t d = std::max<std::uint32_t>(buffer.numberChannels, 1);
      const std::int64_t words = std::min<std::int64_t>(d * frames, buffer.dataByteSize / 4);
      std::int64_t w = 0;
      for (std::int64_t k = 0; k < n && w < words; ++k) {
        const float* slot = state.storage + ((tail + k) % state.capacity) * ringChannels;
        for (std::int64_t i = 0; i < d && w < words; ++i, ++w) {
          out[w] = i < ringChannels ? slot[i] : 0.0f;
        }
      }
      std::fill(out + w, out + words, 0.0f);
    }
  } else {
    for (std::uint32_t b = 0; b < output->numberBuffers; ++b) {
      audio::AudioBuffer& buffer = output->buffers[b];
      if (buffer.data == nullptr) continue;
      auto* out = static_cast<float*>(buffer.data);
      const std::int64_t samples = std::min<std::int64_t>(frames, buffer.dataByteSize / 4);
      const std::int64_t copied = std::min(n, samples);
      for (std::int64_t k = 0; k < copied; ++k) {
        out[k] = b < ringChannels ? state.storage[((tail + k) % state.capacity) * ringChannels + b]
                                  : 0.0f;
      }
      std::fill(out + copied, out + samples, 0.0f);
    }
  }

  // Consumed even where a buffer had no data.
  state.tail->store(tail + n, std::memory_order_release);
  if (n > 0 && n < frames) {
    state.underrun->store(state.underrun->load(std::memory_order_relaxed) + (frames - n),
                          std::memory_order_relaxed);
  }
}

}  // namespace RealtimeRender

}  // namespace orvanta
