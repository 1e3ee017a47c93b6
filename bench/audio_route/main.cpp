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
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "media/audio_ring_buffer.h"
#include "media/pcm.h"
#include "media/virtual_mic_driver.h"
#include "media/virtual_mic_router.h"
#include "platform/audio/pulse_audio_system.h"
#include "test_support/pcm_chunk.h"
#include "test_support/pulse_server.h"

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
        const double framesAfter = double(blocks[b].firstFrame + kBlock - frame);
        const auto arrived =
            blocks[b].received - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(framesAfter / 48'000));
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
  return runLatency();
}
