// The audio route: what a phone chunk costs on its way through the converter and the ring, and
// how long a sample takes from the router's feed to a program recording "Orvanta Microphone"
// on a private PulseAudio server.
//
// First half (Google Benchmark): chunks of 20 ms in the phone's formats are made into buffers,
// converted to the device's format (48 kHz float stereo, non-interleaved), written into the
// ring and rendered out of it as the device's callback would. `cpu_per_audio_s` is the CPU time
// one second of audio costs.
//
// Second half: the driver is installed on a private server, the router routes, and 20 ms chunks are
// fed in real time: silence with a click every 500 ms. A recorder reads the microphone in
// 2.5 ms blocks; a click's latency is the time from the feed call that carried it to the moment
// its first sample reached the recording (the block's arrival less the frames after it).
//
// Burst case: the same route, with every chunk at a level of its own, so that the recording
// tells which chunk each stretch came from; after a while the device's callback stalls for
// 500 ms, as a real-time thread that was not scheduled would. It prints how long after the stall
// the feed-to-microphone latency is back under 60 ms, and where it stays.
//
// Large chunks: one chunk far larger than anything a phone sends, fed while routing on the
// in-process backend: the time the feed call takes and the memory it needs at its peak.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "media/audio/audio_ring_buffer.h"
#include "media/audio/pcm.h"
#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/sim_audio_system.h"
#include "test_support/forwarding_audio_system.h"
#include "test_support/pcm_chunk.h"
#include "test_support/pulse_server.h"
#include "test_support/sim_microphone.h"
#include "test_support/virtual_mic_router_peer.h"

namespace {

using namespace orvanta;
using namespace std::chrono_literals;
using audio::AudioFormat;
using audio::CommonFormat;
using Clock = std::chrono::steady_clock;

constexpr double kChunkSeconds = 0.02;

struct Phone {
  const char* name;
  AudioFormat format;
};

std::vector<Phone> phones() {
  return {
      {"48kHz_float_stereo", *AudioFormat::make(CommonFormat::float32, 48'000, 2, true)},
      {"16kHz_int16_mono", *AudioFormat::make(CommonFormat::int16, 16'000, 1, true)},
      {"48kHz_float_stereo_planar", VirtualMicRouter::routingFormat()},
  };
}

// One chunk of a tone (or of silence with a click at its start) in the phone's format.
std::vector<std::uint8_t> chunkOf(const AudioFormat& f, std::size_t firstFrame, bool tone,
                                  bool click) {
  const auto frames = std::size_t(f.sampleRate() * kChunkSeconds);
  std::vector<std::uint8_t> chunk(frames * f.channelCount() * f.bytesPerSample());
  const std::size_t clickFrames = std::max<std::size_t>(1, std::size_t(f.sampleRate() / 16'000));
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0;
    if (tone) {
      v = 0.5 * std::sin(2 * std::numbers::pi * 440 * double(firstFrame + i) / f.sampleRate());
    } else if (click && i < 3 * clickFrames) {
      v = 0.9;
    }
    test::setFrame(chunk, f, frames, i, v);
  }
  return chunk;
}

// --- First half: conversion and ring ---

void BM_ConvertAndRing(benchmark::State& state, AudioFormat source) {
  const AudioFormat target = VirtualMicRouter::routingFormat();
  PCMConverter converter;
  converter.configure(source, target);
  auto ring = AudioRingBuffer::make(2, 48'000);
  const RingState ringState = ring->state();
  std::vector<std::vector<std::uint8_t>> chunks;
  const auto chunkFrames = std::size_t(source.sampleRate() * kChunkSeconds);
  for (int k = 0; k < 50; ++k) chunks.push_back(chunkOf(source, k * chunkFrames, true, false));
  // The device's side: 1,024-frame cycles of interleaved stereo.
  std::vector<float> out(2 * 1'024);
  audio::AudioBuffer buffer{2, std::uint32_t(out.size() * 4), out.data()};
  audio::AudioBufferList list{1, &buffer};

  std::size_t k = 0;
  for (auto _ : state) {
    auto pcm = PCM::makeBuffer(chunks[k++ % chunks.size()], source);
    if (converter.isReady()) pcm = converter.convert(pcm);
    if (pcm) ring->write(*pcm);
    while (ring->framesHeld() >= 1'024) RealtimeRender::process(&list, ringState);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(double(state.iterations()) * kChunkSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["overrun"] = double(ring->overrun());
}

// --- Second half: latency on a private server ---

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = std::size_t(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// When frame `frame` of the recording, in `block` of `blockFrames` frames, arrived: the block's
// arrival less the frames after it.
Clock::time_point arrival(const test::PulseRecorder::Block& block, std::uint32_t blockFrames,
                          std::size_t frame) {
  const double framesAfter = double(block.firstFrame + blockFrames - frame);
  return block.received - std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(framesAfter / 48'000));
}

struct LatencyResult {
  std::vector<double> latencies;  // milliseconds
  std::size_t clicks = 0;
  std::string status;
};

LatencyResult measureLatency(const test::PulseServer& server, VirtualMicRouter& router,
                             const AudioFormat& format, double seconds) {
  constexpr std::uint32_t kBlock = 120;  // 2.5 ms
  constexpr int kClickEvery = 25;        // chunks: 500 ms
  LatencyResult result;
  test::PulseRecorder recorder(server.server(), std::string(VirtualMicDriver::kMicrophoneUID),
                               48'000, 2, kBlock);
  if (!recorder.ok()) {
    fmt::print("recorder: {}\n", recorder.error());
    return result;
  }
  const auto silence = chunkOf(format, 0, false, false);
  const auto click = chunkOf(format, 0, false, true);
  std::vector<Clock::time_point> clickTimes;
  const int chunks = int(seconds / kChunkSeconds);
  const auto start = Clock::now() + 50ms;
  for (int k = 0; k < chunks; ++k) {
    std::this_thread::sleep_until(start + k * 20ms);
    const bool isClick = k % kClickEvery == kClickEvery - 1;
    if (isClick) clickTimes.push_back(Clock::now());
    router.feed(isClick ? click : silence, format);
  }
  std::this_thread::sleep_for(300ms);
  recorder.stop();
  result.clicks = clickTimes.size();
  result.status = router.statusText();

  // Click onsets in the recording (left channel), with the time each sample arrived.
  const auto samples = recorder.samples();
  const auto blocks = recorder.blocks();
  std::size_t quiet = 0;
  std::size_t nextClick = 0;
  for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
    const float v = samples[2 * frame];
    if (std::fabs(v) < 0.3f) {
      ++quiet;
      continue;
    }
    if (quiet >= 4'800) {  // 100 ms of quiet before: a new click
      const std::size_t b = frame / kBlock;
      if (b < blocks.size()) {
        const auto arrived = arrival(blocks[b], kBlock, frame);
        // The feed that carried it: the last click fed before it arrived.
        while (nextClick + 1 < clickTimes.size() && clickTimes[nextClick + 1] <= arrived)
          ++nextClick;
        if (nextClick < clickTimes.size() && clickTimes[nextClick] <= arrived) {
          result.latencies.push_back(
              std::chrono::duration<double, std::milli>(arrived - clickTimes[nextClick]).count());
          ++nextClick;
        }
      }
    }
    quiet = 0;
  }
  return result;
}

// --- Burst case: a stalled callback ---

// Runs every I/O callback it registers through a trampoline that, when asked, sleeps once before
// calling it: the render side stalls while the feed goes on.
class StallingAudioSystem final : public test::ForwardingAudioSystem {
 public:
  using ForwardingAudioSystem::ForwardingAudioSystem;

  void stallOnce(std::chrono::milliseconds duration) { stall_ = duration.count(); }
  // When the last stall ended (the callback went on), if one did.
  std::optional<Clock::time_point> stallEnded() const {
    const auto ended = stallEnded_.load();
    if (ended == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ended));
  }

  audio::Status createIOProc(audio::DeviceID device, audio::IOProc proc, void* context,
                             audio::IOProcID& id) override {
    if (proc_ != nullptr) return audio::status::unspecified;  // one callback: the router's
    proc_ = proc;
    context_ = context;
    return ForwardingAudioSystem::createIOProc(device, &trampoline, this, id);
  }

 private:
  static void trampoline(const audio::AudioBufferList* input, audio::AudioBufferList* output,
                         void* context) {
    auto* self = static_cast<StallingAudioSystem*>(context);
    if (const auto ms = self->stall_.exchange(0); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      self->stallEnded_ = Clock::now().time_since_epoch().count();
    }
    self->proc_(input, output, self->context_);
  }

  audio::IOProc proc_ = nullptr;
  void* context_ = nullptr;
  std::atomic<std::int64_t> stall_{0};
  std::atomic<Clock::rep> stallEnded_{0};
};

// Chunk k is held at level (1 + k mod 100) / 128 throughout, so a stretch of the recording names
// its chunk (up to 100 chunks later: two seconds).
constexpr int kLevels = 100;
double levelOf(int k) { return double(1 + k % kLevels) / 128; }

std::vector<std::uint8_t> levelChunk(const AudioFormat& f, int k) {
  const auto frames = std::size_t(f.sampleRate() * kChunkSeconds);
  std::vector<std::uint8_t> chunk(frames * f.channelCount() * f.bytesPerSample());
  for (std::size_t i = 0; i < frames; ++i) test::setFrame(chunk, f, frames, i, levelOf(k));
  return chunk;
}

struct ChunkLatency {
  int chunk = 0;
  Clock::time_point arrived;
  double ms = 0;
};

// Each chunk's latency: from its feed to the first frame of the recording at its level. A level
// counts once it holds for half a millisecond, which the resampler's ringing at a step never does.
std::vector<ChunkLatency> chunkLatencies(const test::PulseRecorder& recorder, std::uint32_t block,
                                         const std::vector<Clock::time_point>& fed) {
  constexpr std::size_t kSteady = 24;
  const auto samples = recorder.samples();
  const auto blocks = recorder.blocks();
  std::vector<ChunkLatency> result;
  int last = -1;  // the chunk last found
  int code = -1;
  std::size_t runStart = 0;
  std::size_t run = 0;
  for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
    const double scaled = double(samples[2 * frame]) * 128;
    const long rounded = std::lround(scaled);
    const int c = std::fabs(scaled - double(rounded)) < 0.25 && rounded >= 1 && rounded <= kLevels
                      ? int(rounded - 1)
                      : -1;
    if (c != code) {
      code = c;
      runStart = frame;
      run = 0;
    }
    if (++run != kSteady || c < 0) continue;
    // A level other than the last chunk's is a later chunk (chunks the ring dropped are skipped).
    if (last >= 0 && c == last % kLevels) continue;
    const int k = last < 0 ? c : last + (c - last % kLevels + kLevels) % kLevels;
    last = k;
    const std::size_t b = runStart / block;
    if (k >= int(fed.size()) || b >= blocks.size()) continue;
    const auto arrived = arrival(blocks[b], block, runStart);
    result.push_back(
        {k, arrived,
         std::chrono::duration<double, std::milli>(arrived - fed[std::size_t(k)]).count()});
  }
  return result;
}

// Feeds level-coded chunks in real time for 6 s, stalls the callback for 500 ms after 2 s, and
// reports the latency before, the time after the stall until it is back under 60 ms for good,
// and the latency after that.
bool measureBurst(const test::PulseServer& server, StallingAudioSystem& stalling,
                  VirtualMicRouter& router, const Phone& phone) {
  constexpr std::uint32_t kBlock = 120;  // 2.5 ms
  constexpr int kChunks = 300;           // 6 s
  constexpr int kStallAt = 100;          // after 2 s
  constexpr double kGood = 60;           // ms
  test::PulseRecorder recorder(server.server(), std::string(VirtualMicDriver::kMicrophoneUID),
                               48'000, 2, kBlock);
  if (!recorder.ok()) {
    fmt::print("recorder: {}\n", recorder.error());
    return false;
  }
  std::vector<std::vector<std::uint8_t>> chunks;
  for (int k = 0; k < kLevels; ++k) chunks.push_back(levelChunk(phone.format, k));
  std::vector<Clock::time_point> fed;
  const auto start = Clock::now() + 50ms;
  for (int k = 0; k < kChunks; ++k) {
    std::this_thread::sleep_until(start + k * 20ms);
    if (k == kStallAt) stalling.stallOnce(500ms);
    fed.push_back(Clock::now());
    router.feed(chunks[std::size_t(k % kLevels)], phone.format);
  }
  std::this_thread::sleep_for(300ms);
  recorder.stop();
  const auto stallEnded = stalling.stallEnded();
  const auto latencies = chunkLatencies(recorder, kBlock, fed);
  if (!stallEnded || latencies.empty()) {
    fmt::print("  {:<22} {}\n", phone.name,
               !stallEnded ? "the callback never stalled" : "no chunk came back");
    return false;
  }

  // Before: chunks that arrived before the stall began. After: chunks that arrived once it had
  // ended; the first of them under the mark ends the recovery.
  std::vector<double> before;
  std::vector<double> after;
  double worst = 0;
  std::optional<Clock::time_point> good;
  for (const auto& l : latencies) {
    if (l.chunk < kStallAt) {
      before.push_back(l.ms);
    } else if (l.arrived >= *stallEnded) {
      worst = std::max(worst, l.ms);
      if (!good && l.ms < kGood) good = l.arrived;
      if (good) after.push_back(l.ms);
    }
  }
  fmt::print("  {:<22} before the stall p50 {:6.1f} ms; after it worst {:6.1f} ms, ", phone.name,
             percentile(before, 0.5), worst);
  if (good) {
    const double recovery = std::chrono::duration<double, std::milli>(*good - *stallEnded).count();
    fmt::print(
        "back under {:.0f} ms {:.0f} ms after the stall, from then on p50 {:.1f} ms p99 "
        "{:.1f} ms\n",
        kGood, recovery, percentile(after, 0.5), percentile(after, 0.99));
  } else {
    fmt::print("never back under {:.0f} ms (last chunk {:.1f} ms)\n", kGood, latencies.back().ms);
  }
  fmt::print("  {:<22} {}\n", "", router.statusText());
  return good.has_value();
}

int runBurst() {
  test::PulseServer server;
  if (!server.ok()) {
    fmt::print("burst: no private PulseAudio server could be started\n{}\n", server.output());
    return 1;
  }
  audio::PulseAudioOptions options;
  options.server = server.server();
  auto pulse = audio::PulseAudioSystem::create(options);
  if (!pulse || !pulse->waitUntilReady(10s) || !VirtualMicDriver(pulse).install()) {
    fmt::print("burst: the driver could not be installed\n");
    return 1;
  }
  fmt::print(
      "\nBurst: the device's callback stalls for 500 ms while 20 ms chunks are fed in real time\n");
  int failures = 0;
  for (const auto& phone : phones()) {
    if (phone.format == VirtualMicRouter::routingFormat()) continue;
    // A router of its own each time: one stall, one callback.
    auto stalling = std::make_shared<StallingAudioSystem>(pulse);
    VirtualMicRouter::Dependencies dependencies;
    dependencies.audio = stalling;
    dependencies.log = [](std::string_view) {};
    VirtualMicRouter router(std::move(dependencies));
    router.setRouting(true, VirtualMicRouter::routingFormat());
    if (!router.routing()) {
      fmt::print("burst: routing did not start\n");
      return 1;
    }
    if (!measureBurst(server, *stalling, router, phone)) ++failures;
    router.setRouting(false, std::nullopt);
  }
  return failures;
}

// --- Large chunks ---

// A figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::int64_t memoryFigure(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
  }
  return -1;
}

void runLargeChunks() {
  fmt::print("\nOne large chunk fed while routing (in-process backend, nothing reading)\n");
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"2 MiB int16 mono 1 kHz", *AudioFormat::make(CommonFormat::int16, 1'000, 1, true), 2u << 20},
      {"16 MiB int16 mono 48 kHz", *AudioFormat::make(CommonFormat::int16, 48'000, 1, true),
       16u << 20},
  };
  for (const auto& c : cases) {
    auto sim = std::make_shared<audio::SimAudioSystem>();
    test::addSimMicrophone(*sim);
    VirtualMicRouter::Dependencies dependencies;
    dependencies.audio = sim;
    dependencies.log = [](std::string_view) {};
    VirtualMicRouter router(std::move(dependencies));
    router.setRouting(true, VirtualMicRouter::routingFormat());
    const std::vector<std::uint8_t> chunk(c.bytes, 0x11);
    // The peak from here on: writing 5 to clear_refs resets the process's high-water mark.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t rss = memoryFigure("VmRSS");
    const auto t0 = Clock::now();
    router.feed(chunk, c.format);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::int64_t peak = memoryFigure("VmHWM") - rss;
    fmt::print("  {:<26} {:8.3f} s  peak +{:8.1f} MiB  held {} frames, overrun {}\n", c.name,
               seconds, double(peak) / (1 << 20), test::VirtualMicRouterPeer(router).framesHeld(),
               test::VirtualMicRouterPeer(router).overrun());
    router.setRouting(false, std::nullopt);
  }
}

int runLatency() {
  test::PulseServer server;
  if (!server.ok()) {
    fmt::print("latency: no private PulseAudio server could be started\n{}\n", server.output());
    return 1;
  }
  audio::PulseAudioOptions options;
  options.server = server.server();
  auto pulse = audio::PulseAudioSystem::create(options);
  if (!pulse || !pulse->waitUntilReady(10s) || !VirtualMicDriver(pulse).install()) {
    fmt::print("latency: the driver could not be installed\n");
    return 1;
  }
  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = pulse;
  dependencies.log = [](std::string_view) {};
  VirtualMicRouter router(std::move(dependencies));
  router.setRouting(true, VirtualMicRouter::routingFormat());
  if (!router.routing()) {
    fmt::print("latency: routing did not start\n");
    return 1;
  }

  fmt::print(
      "\nFeed to microphone latency (private PulseAudio server, 20 ms chunks in real time, "
      "target p99 < 50 ms at 48 kHz)\n");
  int failures = 0;
  for (const auto& phone : phones()) {
    if (phone.format == VirtualMicRouter::routingFormat()) continue;
    const LatencyResult r = measureLatency(server, router, phone.format, 20.0);
    if (r.latencies.empty()) {
      fmt::print("  {:<22} no click came back ({} fed)\n", phone.name, r.clicks);
      ++failures;
      continue;
    }
    fmt::print("  {:<22} p50 {:6.1f} ms  p99 {:6.1f} ms  max {:6.1f} ms  ({} of {} clicks)\n",
               phone.name, percentile(r.latencies, 0.5), percentile(r.latencies, 0.99),
               *std::max_element(r.latencies.begin(), r.latencies.end()), r.latencies.size(),
               r.clicks);
    fmt::print("  {:<22} {}\n", "", r.status);
  }
  router.setRouting(false, std::nullopt);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& phone : phones()) {
    benchmark::RegisterBenchmark(fmt::format("ConvertAndRing/{}", phone.name).c_str(),
                                 BM_ConvertAndRing, phone.format)
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  runLargeChunks();
  const int latencyFailures = runLatency();
  return latencyFailures + runBurst();
}
