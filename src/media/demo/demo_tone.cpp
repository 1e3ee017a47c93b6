/*
 * Produces the demo tone's chunks. start loads the bundled recording into two 48 kHz planes, or
 * falls back to the arpeggio when it cannot, then schedules a repeating timer on the tone's queue.
 * Each tick builds 4,800 frames per channel, packs them left then right into one byte vector and
 * posts it with its level to the main queue. Ticks read the style atomically and advance frames_
 * and readPos_. start and stop rewrite those fields, and free the recording, only after
 * cancelTimer has waited out a running tick.
 */
#include "media/demo/demo_tone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/audiofile/audio_file.h"
#include "platform/environment.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {

// Sample 60,000 falls in note 60,000 / 26,400 = 2, which is 329.63 Hz before the pitch ratio.
constexpr std::int64_t kNoteSamples = 26400;  // noteDuration at 48 kHz
// The fade at each end of a note: 384 samples, which is 8 ms at 48 kHz.
constexpr double kRampSamples = 384;
// The note's amplitude once its ramp is over; with the 0.8 and 0.2 harmonic mix a sample stays
// within plus or minus this value.
constexpr double kSustain = 0.18;

// Root mean square of one channel, scaled by 4 and clipped at 1. It divides by chunkFrames rather
// than by the vector's size, and tick always passes exactly that many samples. A sustained
// arpeggio note gives about 0.18 × 0.58 × 4 ≈ 0.42.
float levelOf(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * double(s);
  return float(std::min(1.0, 4.0 * std::sqrt(sum / double(DemoTone::chunkFrames))));
}

}  // namespace

// The constructor is private, so every tone is owned by a shared_ptr, which weak_from_this in
// start depends on.
std::shared_ptr<DemoTone> DemoTone::make(dispatch::Dispatcher& dispatcher, Options options) {
  return std::shared_ptr<DemoTone>(new DemoTone(dispatcher.makeQueue(std::string(kQueueLabel)),
                                                dispatcher.mainQueue(), std::move(options)));
}

DemoTone::DemoTone(dispatch::QueuePtr queue, dispatch::QueuePtr mainQueue, Options options)
    : queue_(std::move(queue)), mainQueue_(std::move(mainQueue)), options_(std::move(options)) {}

// The timer's closure holds only a weak pointer, so the timer never keeps the tone alive by
// itself.
DemoTone::~DemoTone() {
  // A running tick holds the tone, so none runs now unless this is that tick letting go.
  if (timer_) timer_->cancel();
}

// The ratio is the recording's read step per output frame and also the arpeggio's frequency
// multiplier; off and any unlisted value give 1.0.
double DemoTone::pitchRatio(VoiceStyle style) {
  switch (style) {
    case VoiceStyle::chipmunk:
      return 1.8;
    case VoiceStyle::deep:
      return 0.55;
    case VoiceStyle::alien:
      return 1.4;
    case VoiceStyle::off:
      break;
  }
  return 1.0;
}

void DemoTone::log(std::string_view message) const {
  if (options_.log) {
    options_.log(message);
  } else {
    DiagLog::log(message);
  }
}

// Cancelling prevents later ticks. The empty sync on the serial queue returns only after any tick
// already queued or running has finished, which is what lets stop free the recording afterwards.
void DemoTone::cancelTimer() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
  // A tick that began before the cancel may still be running: wait for it.
  queue_->sync([] {});
}

// stop runs first, so a second start replaces the timer and the callback instead of adding
// another. The timer fires at once and then every 0.1 s, which matches the 4,800 frames a tick
// makes at 48 kHz.
void DemoTone::start(ChunkCallback callback) {
  stop();
  frames_ = 0;
  const bool loaded = loadBuiltInMp3();
  // This is stored before the timer exists, so the first tick's acquire load sees the result of
  // the load.
  usingFile_.store(loaded, std::memory_order_release);
  if (!loaded) {
    log("demoTone: 未找到/无法解码内置 mp3，回退合成琶音");
  } else {
    log(fmt::format("demoTone: 已加载内置 mp3（{} 帧 48kHz）", fileL_.size()));
  }
  timer_ = queue_->schedule(dispatch::Duration::zero(), dispatch::seconds(0.1),
                            [weak = weak_from_this(), callback = std::move(callback)] {
                              if (auto self = weak.lock()) self->tick(callback);
                            });
}

// The recording is cleared only after cancelTimer, so no tick sees it shrink in the middle of a
// chunk. frames_ is left alone and reset by the next start.
void DemoTone::stop() {
  cancelTimer();
  fileL_ = {};
  fileR_ = {};
  readPos_ = 0;
}

// Only the success path writes fileL_, fileR_ and readPos_; each failure returns false without
// touching them.
bool DemoTone::loadBuiltInMp3() {
  std::shared_ptr<const Bundle> bundle = options_.bundle ? options_.bundle : environment()->bundle;
  if (!bundle) return false;
  const auto path = bundle->resourcePath("Webdriver Torso", "mp3");
  if (!path) return false;
  auto file = audio::AudioFile::open(*path);
  if (!file || file->sampleRate() <= 0) return false;
  std::string error;
  std::optional<audio::FloatPlanes> planes = file->readAll(error);
  if (!planes) {
    log("demoTone: mp3 读取失败 " + error);
    return false;
  }
  if (planes->frames() == 0) return false;

  // The output's capacity is the source length in seconds times 48,000, plus one chunk. A
  // 441,000-frame file at 44.1 kHz gives 480,000 + 4,800 = 484,800.
  const std::size_t capacity =
      std::size_t(double(planes->frames()) / planes->sampleRate * sampleRate) + chunkFrames;
  audio::ConvertResult converted = audio::convertPlanes(*planes, sampleRate, channels, capacity);
  // Only a stereo result longer than one chunk is kept. Any other result is logged with its status
  // and error.
  if (converted.error.empty() && converted.status == audio::ConvertStatus::haveData &&
      converted.output.channels.size() == 2 && converted.output.frames() > chunkFrames) {
    fileL_ = std::move(converted.output.channels[0]);
    fileR_ = std::move(converted.output.channels[1]);
    readPos_ = 0;
    return true;
  }
  log(fmt::format("demoTone: 重采样失败 status={} err={}", int(converted.status),
                  converted.error.empty() ? std::string("nil") : converted.error));
  return false;
}

void DemoTone::tick(const ChunkCallback& callback) {
  const VoiceStyle voice = style();
  const double r = pitchRatio(voice);
  std::vector<float> left(chunkFrames);
  std::vector<float> right(chunkFrames);

  if (usingFile()) {
    if (fileL_.empty()) return;
    const std::int64_t n = std::int64_t(fileL_.size());
    double p = readPos_;
    // Linear interpolation between neighbouring frames: p advances r frames per output frame and
    // wraps at n, so the recording loops. With r = 1.8 and p = 10.5, frames 10 and 11 are mixed
    // equally, and the next read is at 12.3.
    for (int i = 0; i < chunkFrames; ++i) {
      const std::int64_t k = std::int64_t(std::floor(p));
      const std::size_t j = std::size_t(k % n);
      // At the last frame j1 wraps to 0, so the loop's seam interpolates into the start of the
      // recording.
      const std::size_t j1 = std::size_t((k % n + 1) % n);
      const double phi = p - double(k);
      left[std::size_t(i)] = float(fileL_[j] + (fileL_[j1] - fileL_[j]) * phi);
      right[std::size_t(i)] = float(fileR_[j] + (fileR_[j1] - fileR_[j]) * phi);
      p += r;
      // One subtraction is enough because r is at most 1.8 and n is more than 4,800.
      if (p >= double(n)) p -= double(n);
    }
    readPos_ = p;
    frames_ += chunkFrames;
  } else {
    constexpr double twoPi = 2 * std::numbers::pi;
    for (int i = 0; i < chunkFrames; ++i) {
      // n is the absolute sample number, so notes, ramps and phase carry across chunks without any
      // stored state.
      const std::int64_t n = frames_ + i;
      const double note = frequencies[std::size_t((n / kNoteSamples) % 4)] * r;
      const std::int64_t inNote = n % kNoteSamples;
      // a rises from 0 over the first 384 samples of a note and b falls to 0 over the last 384.
      // Clamped at 1, they form a trapezoid: inNote 192 gives 0.5 × 0.18 = 0.09.
      const double a = double(inNote) / kRampSamples;
      const double b = double(kNoteSamples - inNote) / kRampSamples;
      const double envelope = kSustain * std::min(a, 1.0) * std::min(b, 1.0);
      // The phase follows the absolute sample number (nothing accumulates). The alien voice's
      // 5 Hz, 6 % vibrato enters as its phase, the integral of 0.06 sin(2 pi 5 t) times the
      // note, so the pitch swings by 6 % however long the tone has run.
      double theta = twoPi * note * double(n) / sampleRate;
      if (voice == VoiceStyle::alien) {
        theta += 0.06 * note / 5.0 * (1.0 - std::cos(twoPi * 5.0 * double(n) / sampleRate));
      }
      // A fundamental plus a second harmonic at a quarter of its weight; the right channel then
      // copies the left.
      left[std::size_t(i)] = float((0.8 * std::sin(theta) + 0.2 * std::sin(2 * theta)) * envelope);
    }
    right = left;
    frames_ += chunkFrames;
  }

  const float level = levelOf(left);
  // 19,200 bytes of left floats followed by 19,200 of right floats, 38,400 in all.
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::memcpy(chunk.data(), left.data(), left.size() * sizeof(float));
  std::memcpy(chunk.data() + left.size() * sizeof(float), right.data(),
              right.size() * sizeof(float));
  // The chunk moves into the closure, so the callback runs on the main queue after this tick has
  // returned.
  mainQueue_->async([callback, chunk = std::move(chunk), level] { callback(chunk, level); });
}

}  // namespace orvanta
