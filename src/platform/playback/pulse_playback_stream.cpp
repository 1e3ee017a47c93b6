/*
 * Plays float audio through a PulseAudio client. A real-time producer copies each scheduled
 * buffer, interleaved, into a lock-free SampleRing, and the stream's write callback on the
 * client's loop thread drains that ring into the server's buffers, padding with silence. connect
 * sizes the ring for the format. startEngine connects the context when needed, creates and
 * connects a playback stream, and waits on a condition variable until the state callback reports
 * ready or failure. configMutex_ keeps configuration apart from schedule, which only tries it, and
 * the loop's lock guards stream_. The callbacks clear running_ when the server or the stream
 * fails.
 */
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/audio/pulse_client.h"
#include "platform/playback/playback_stream.h"

namespace orvanta::audio {

namespace {

// Interleaved float samples from one producer to one consumer. The producer publishes what it
// wrote with a release store of `head`, the consumer what it took with a release store of
// `tail`; each reads the other's index with acquire.
class SampleRing {
 public:
  // Called only from connect, under configMutex_ and after stopEngine dropped the stream, so
  // neither the producer nor the consumer is running while the indices reset.
  void allocate(std::size_t capacity) {
    data_.reset(new float[capacity]);
    capacity_ = capacity;
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
  }
  std::size_t capacity() const { return capacity_; }

  // Producer: room for `count` more samples.
  bool hasRoom(std::size_t count) const {
    // head and tail are running sample counts that are never wrapped to the capacity; their
    // difference is the fill. For example, with capacity 48000, head 100000 and tail 60000, 40000
    // samples are filled and there is room for 8000.
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return capacity_ - std::size_t(head - tail) >= count;
  }
  // Producer: the place of the `offset`-th sample after what is written.
  float& slot(std::size_t offset) {
    // Writes land past head, where the consumer cannot read until publish moves head.
    return data_[std::size_t((head_.load(std::memory_order_relaxed) + offset) % capacity_)];
  }
  // Called once after every slot is written, so the consumer never reads a half-written buffer.
  void publish(std::size_t count) { head_.fetch_add(count, std::memory_order_release); }

  // Consumer: takes up to `count` samples into `out`; how many it took.
  std::size_t take(float* out, std::size_t count) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(count, std::size_t(head - tail));
    for (std::size_t i = 0; i < n; ++i) out[i] = data_[std::size_t((tail + i) % capacity_)];
    // The release store hands the freed slots back to the producer, whose hasRoom reads tail with
    // acquire.
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // Consumer: drops everything written so far.
  void discard() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
};

class PulsePlaybackStream final : public PlaybackStream {
 public:
  explicit PulsePlaybackStream(PulsePlaybackOptions options)
      : options_(std::move(options)),
        client_(options_.server, options_.clientName, options_.timeout) {}

  // Starts the client's loop thread. Without it the factory returns nothing, so every other method
  // may assume a loop.
  bool init() { return client_.makeLoop("orvanta.playback") && client_.startLoop(); }

  ~PulsePlaybackStream() override {
    // After a failed init there is no loop, and nothing to stop.
    if (client_.loop() == nullptr) return;
    stopEngine();
    client_.stopLoop();
  }

  bool connect(const AudioFormat& format) override {
    // The engine stops before the format is checked, so even a refused format leaves it stopped.
    // The rate must be a whole number from 1 to PA_RATE_MAX.
    stopEngine();
    const double rate = format.sampleRate();
    if (!format.isFloat() || format.channelCount() == 0 || format.channelCount() > kMaxChannels ||
        rate < 1 || rate > PA_RATE_MAX || std::round(rate) != rate) {
      return false;
    }
    std::lock_guard config(configMutex_);
    format_ = format;
    // For example, 48000 Hz with the 500 ms default gives 24000 frames, which is 48000 samples for
    // stereo. At 1000 Hz it would be 500 frames, so it is raised to 1024.
    const std::size_t frames = std::max<std::size_t>(
        1024, std::size_t(rate * double(options_.ringDuration.count()) / 1000.0));
    ring_.allocate(frames * format.channelCount());
    return true;
  }

  bool isConnected() const override {
    std::lock_guard config(configMutex_);
    return format_.has_value();
  }

  bool startEngine(std::string& error) override {
    // Held for the whole start, so schedule drops buffers until the engine is up.
    std::lock_guard config(configMutex_);
    if (!format_) {
      error = "not connected";
      return false;
    }
    // An engine that is already running is left as it is, together with its stream.
    if (running_.load()) return true;
    {
      // A stream the output or the server ended (the engine stopped by itself) goes first.
      LoopLock lock(client_.loop());
      dropStream();
    }
    if (!connectContext(error)) return false;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(format_->sampleRate()),
                              std::uint8_t(format_->channelCount())};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // Whether anything plays on the default output before this stream joins it. Only
    // PulseAudio's idle outputs need their clock restarted (restartOutputClock).
    bool outputIdle = false;
    if (!client_.askServedByPipeWire()) {
      const auto state = client_.askSinkState("@DEFAULT_SINK@");
      // outputIdle stays false on a PipeWire server, and when the sink state cannot be read.
      outputIdle = state && *state != PA_SINK_RUNNING;
    }
    {
      LoopLock lock(client_.loop());
      ring_.discard();  // no consumer runs now: stale samples go
      pa_context* const context = client_.context();
      stream_ = pa_stream_new(context, "monitor", &spec, &map);
      if (stream_ == nullptr) {
        error = pa_strerror(pa_context_errno(context));
        return false;
      }
      {
        std::lock_guard state(stateMutex_);
        // Reset before the callback is installed, so the wait below cannot see the previous
        // stream's ready or failed state.
        streamState_ = PA_STREAM_UNCONNECTED;
      }
      pa_stream_set_state_callback(stream_, onStreamState, this);
      pa_stream_set_write_callback(stream_, onWrite, this);
      // For example, 120 ms of stereo float at 48000 Hz is 5760 frames of 8 bytes, which is 46080
      // bytes as tlength. The other fields are -1, leaving them to the server.
      const std::uint32_t latencyBytes = std::uint32_t(
          pa_usec_to_bytes(pa_usec_t(options_.latency.count()) * PA_USEC_PER_MSEC, &spec));
      pa_buffer_attr attr;
      attr.maxlength = std::uint32_t(-1);
      attr.tlength = latencyBytes;
      attr.prebuf = std::uint32_t(-1);
      attr.minreq = std::uint32_t(-1);
      attr.fragsize = std::uint32_t(-1);
      // The default output, whichever it is.
      if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                     nullptr) < 0) {
        error = pa_strerror(pa_context_errno(context));
        dropStream();
        return false;
      }
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    {
      std::unique_lock wait(stateMutex_);
      // Wakes on READY or on any state that is not good. After the timeout, streamState_ may still
      // be a connecting state, which is reported as no answer.
      stateChanged_.wait_for(wait, options_.timeout, [&] {
        return streamState_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState_);
      });
      state = streamState_;
    }
    if (state != PA_STREAM_READY) {
      LoopLock lock(client_.loop());
      // pa_context_errno is read before dropStream, while the context still holds the reason.
      error = state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(client_.context()))
                                        : "the audio server did not answer in time";
      dropStream();
      return false;
    }
    // The clock restarts only after the stream is ready, so a device index is known.
    if (outputIdle) restartOutputClock();
    // Set last, so schedule only starts filling the ring once a ready stream drains it.
    running_.store(true);
    return true;
  }

  void stopEngine() override {
    std::lock_guard config(configMutex_);
    // Cleared before the stream is dropped, so schedule stops queueing right away.
    running_.store(false);
    if (client_.loop() == nullptr) return;
    LoopLock lock(client_.loop());
    dropStream();
  }

  // Only flags; the queued samples of a paused node are thrown away by onWrite's discard.
  void play() override { playing_.store(true); }
  void pause() override { playing_.store(false); }

  bool isEngineRunning() const override { return running_.load(); }
  bool isPlaying() const override { return playing_.load(); }

  bool schedule(const PCMBuffer& buffer) override {
    // Never wait: while the main thread reconfigures, the buffer is dropped.
    std::unique_lock config(configMutex_, std::try_to_lock);
    // Drops the buffer instead of waiting when the lock is taken, the engine is stopped, the node
    // is paused, or nothing is connected.
    if (!config.owns_lock() || !running_.load() || !playing_.load() || !format_) return false;
    const std::uint32_t channels = format_->channelCount();
    float* const* planes = buffer.floatChannelData();
    if (planes == nullptr || buffer.format().channelCount() != channels) return false;
    const std::size_t frames = buffer.frameLength();
    const std::size_t count = frames * channels;
    // An empty buffer counts as queued.
    if (count == 0) return true;
    // All of the buffer or none of it: a buffer is never partly queued.
    if (!ring_.hasRoom(count)) return false;
    const bool interleaved = buffer.format().isInterleaved();
    const std::uint32_t stride = buffer.stride();
    for (std::size_t j = 0; j < frames; ++j) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        // An interleaved source reads channel c of frame j at planes[0][j*stride+c]; a planar one
        // reads planes[c][j*stride]. For example, stereo interleaved with stride 2, frame 3,
        // channel 1 reads planes[0][7].
        ring_.slot(j * channels + c) =
            interleaved ? planes[0][j * stride + c] : planes[c][j * stride];
      }
    }
    ring_.publish(count);
    return true;
  }

 private:
  // With configMutex_ held, not the loop's lock.
  bool connectContext(std::string& error) {
    {
      LoopLock lock(client_.loop());
      pa_context* const context = client_.context();
      // A context that is still connecting skips the connect call and waits below like a fresh
      // one.
      if (context != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        if (pa_context_get_state(context) == PA_CONTEXT_READY) return true;
      } else {
        switch (client_.connect(onContextState, this)) {
          case PulseClient::Connecting::started:
            break;
          case PulseClient::Connecting::noContext:
            client_.dropContext();
            error = "no audio server client";
            return false;
          case PulseClient::Connecting::refused:
            // The reason is read before dropContext releases the context that holds it.
            error = pa_strerror(pa_context_errno(client_.context()));
            client_.dropContext();
            return false;
        }
      }
    }
    // Waits without the loop's lock, so the loop thread can run the context's callbacks.
    const pa_context_state_t state = client_.awaitConnection();
    if (state == PA_CONTEXT_READY) return true;
    error = PA_CONTEXT_IS_GOOD(state) ? "the audio server did not answer in time"
                                      : "no connection to the audio server";
    return false;
  }

  // The output's clock starts anew (PulseClient::restartSinkClock).
  void restartOutputClock() {
    std::uint32_t sink = PA_INVALID_INDEX;
    {
      LoopLock lock(client_.loop());
      // The device index is read under the loop's lock; the restart itself happens outside it.
      if (stream_ != nullptr) sink = pa_stream_get_device_index(stream_);
    }
    if (sink != PA_INVALID_INDEX) client_.restartSinkClock(sink);
  }

  // With the loop's lock held.
  void dropStream() {
    if (stream_ == nullptr) return;
    // The callbacks are detached before disconnecting, so no state or write callback reaches this
    // object for a stream being torn down.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void onContextState(pa_context* context, void* userdata) {
    // The server went away: the engine has stopped.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      static_cast<PulsePlaybackStream*>(userdata)->running_.store(false);
    }
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    {
      std::lock_guard lock(self->stateMutex_);
      // Stored under stateMutex_ and then notified, which wakes startEngine's wait.
      self->streamState_ = state;
    }
    // The output went away (or the server): the engine has stopped.
    if (!PA_STREAM_IS_GOOD(state)) self->running_.store(false);
    self->stateChanged_.notify_all();
  }

  // The consumer: fills what the server asks for from the ring, silence where it runs short.
  static void onWrite(pa_stream* stream, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    // Loops because pa_stream_begin_write may hand out less than was asked for. Each chunk is
    // trimmed to whole floats. For example, 4096 bytes is 1024 samples; with 600 in the ring, 600
    // are taken and 424 become silence.
    while (nbytes > 0) {
      void* data = nullptr;
      std::size_t size = nbytes;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr || size == 0) return;
      size -= size % sizeof(float);
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      auto* out = static_cast<float*>(data);
      const std::size_t samples = size / sizeof(float);
      std::size_t taken = 0;
      if (self->playing_.load(std::memory_order_relaxed)) {
        taken = self->ring_.take(out, samples);
      } else {
        // While paused, everything queued is thrown away and the whole chunk is silence.
        self->ring_.discard();
      }
      std::memset(out + taken, 0, (samples - taken) * sizeof(float));
      if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // nbytes is never wrapped below zero when the server handed out more than was asked.
      nbytes = nbytes > size ? nbytes - size : 0;
    }
  }

  const PulsePlaybackOptions options_;
  PulseClient client_;
  // Under the loop's lock.
  pa_stream* stream_ = nullptr;

  // stateMutex_ and stateChanged_ carry streamState_ from the loop thread to startEngine's wait.
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  pa_stream_state_t streamState_ = PA_STREAM_UNCONNECTED;

  // Held by the configuring thread; schedule only tries it.
  mutable std::mutex configMutex_;
  // Set only by connect and read by schedule, both under configMutex_.
  std::optional<AudioFormat> format_;
  SampleRing ring_;
  std::atomic<bool> running_{false};
  std::atomic<bool> playing_{false};
};

}  // namespace

// Returns nothing when the client's loop cannot be made or started.
std::shared_ptr<PlaybackStream> makePulsePlaybackStream(PulsePlaybackOptions options) {
  auto stream = std::make_shared<PulsePlaybackStream>(std::move(options));
  if (!stream->init()) return nullptr;
  return stream;
}

}  // namespace orvanta::audio
