/*
 * Simulates an audio system in memory: each device is a spec with its I/O callbacks, pending input
 * and played output, all guarded by one mutex. Each AudioSystem call first logs itself and then
 * checks the injected failures before it acts. A cycle runs through pumpLocked, called by hand
 * through pump or from the clock thread, which pays out the frames owed for the time that passed
 * in whole buffers. A cycle's output goes to the device's played queue, or into its loopback
 * target's pending input, where that device's next cycle reads it. Observers are told outside the
 * mutex, from setDefaultInput and setDefaultOutput.
 */
#include "platform/audio/sim_audio_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace orvanta::audio {
namespace {

// Names the scope for the call log.
const char* scopeName(Scope scope) {
  switch (scope) {
    case Scope::global:
      return "global";
    case Scope::input:
      return "input";
    case Scope::output:
      return "output";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// Pending input and played samples are kept for at most this many seconds.
constexpr double kQueueSeconds = 10.0;

// A stream spec with 0 channels is treated as mono, so buffer sizes and the divisions in
// pumpLocked never work with zero.
std::uint32_t bufferChannels(const SimAudioSystem::StreamSpec& stream) {
  return std::max<std::uint32_t>(stream.channels, 1);
}

}  // namespace

SimAudioSystem::SimAudioSystem() = default;

// The clock thread calls into this object, so it is joined before any member goes away.
SimAudioSystem::~SimAudioSystem() { stopClock(); }

// --- Setting up ---

DeviceID SimAudioSystem::addDevice(DeviceSpec spec) {
  std::lock_guard lock(mutex_);
  // Device ids come from a counter that removeDevice never winds back, so a removed id is never
  // handed out again.
  const DeviceID id = nextDevice_++;
  devices_[id].spec = std::move(spec);
  return id;
}

void SimAudioSystem::removeDevice(DeviceID device) {
  std::lock_guard lock(mutex_);
  // Erasing the device drops its callbacks and queues; loopbacks aimed at it and defaults naming
  // it are cleared without telling observers.
  devices_.erase(device);
  for (auto& [id, d] : devices_) {
    if (d.loopback == device) d.loopback.reset();
  }
  if (defaultInput_ == device) defaultInput_.reset();
  if (defaultOutput_ == device) defaultOutput_.reset();
}

void SimAudioSystem::setDefaultInput(std::optional<DeviceID> device) {
  {
    std::lock_guard lock(mutex_);
    // exchange returns the old value, so setting the current default again returns without telling
    // observers.
    if (std::exchange(defaultInput_, device) == device) return;
  }
  // Observers are told after mutex_ is released, so one may call this object's methods.
  observers_.notify();
}

void SimAudioSystem::setDefaultOutput(std::optional<DeviceID> device) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(defaultOutput_, device) == device) return;
  }
  observers_.notify();
}

ServerObserverId SimAudioSystem::addServerObserver(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

void SimAudioSystem::removeServerObserver(ServerObserverId id) { observers_.remove(id); }

void SimAudioSystem::setLoopback(DeviceID from, DeviceID to) {
  std::lock_guard lock(mutex_);
  // An unknown from is ignored; to is not checked and may name a missing device, which pumpLocked
  // treats as no loopback.
  if (Device* d = find(from)) d->loopback = to;
}

void SimAudioSystem::injectFailure(Call call, Status failure, std::optional<DeviceID> device,
                                   int times) {
  std::lock_guard lock(mutex_);
  // With times above 0 the failure fires that many times, for example 2 fails twice and is then
  // removed; with times at or below 0 it stays until clearFailures.
  failures_.push_back(Failure{call, failure, device, times});
}

void SimAudioSystem::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Returns a copy, so the caller can read it while calls go on.
std::vector<std::string> SimAudioSystem::callLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Takes the lock itself, unlike record, which expects the caller to hold it.
void SimAudioSystem::note(std::string text) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(text));
}

void SimAudioSystem::clearCallLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// --- Private helpers (mutex_ held) ---

std::optional<Status> SimAudioSystem::failure(Call call, std::optional<DeviceID> device) {
  // The first matching entry in insertion order wins; an entry without a device matches every
  // device.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->call != call) continue;
    // A call made with no device only matches entries without a device, since a set device never
    // equals nullopt.
    if (it->device && it->device != device) continue;
    const Status s = it->status;
    // The erase is followed by the return, so the erased iterator is never used.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return s;
  }
  return std::nullopt;
}

void SimAudioSystem::record(std::string entry) { log_.push_back(std::move(entry)); }

SimAudioSystem::Device* SimAudioSystem::find(DeviceID device) {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : &it->second;
}

const SimAudioSystem::Device* SimAudioSystem::find(DeviceID device) const {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : &it->second;
}

// Keeps the newest samples: with maxSamples 8, a queue of 6 plus 4 new samples reaches 10 and
// loses its 2 oldest.
void SimAudioSystem::appendBounded(std::vector<float>& queue, std::span<const float> samples,
                                   std::size_t maxSamples) {
  queue.insert(queue.end(), samples.begin(), samples.end());
  if (queue.size() > maxSamples) {
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(queue.size() - maxSamples));
  }
}

// --- Running ---

bool SimAudioSystem::pump(DeviceID device, std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  return pumpLocked(device, frames);
}

// Expects mutex_ held; the callbacks run under it.
bool SimAudioSystem::pumpLocked(DeviceID device, std::uint32_t frames) {
  Device* d = find(device);
  // Returns false for an unknown device, zero frames or no running callback, and then consumes no
  // pending input.
  if (d == nullptr || frames == 0) return false;
  if (std::none_of(d->procs.begin(), d->procs.end(), [](const Proc& p) { return p.running; })) {
    return false;
  }

  // Lay out the cycle's buffers before any callback runs.
  AudioBufferList inputList;
  AudioBufferList outputList;
  const AudioBufferList* inputArg = nullptr;
  AudioBufferList* outputArg = nullptr;
  // The buffers point into vectors owned by the device, so they stay valid while the callbacks run
  // and are reused from cycle to cycle; samples start at zero.
  auto layOut = [frames](const StreamSpec& stream, std::vector<float>& samples,
                         std::vector<AudioBuffer>& buffers, AudioBufferList& list) {
    const std::uint32_t channels = bufferChannels(stream);
    samples.assign(std::size_t(frames) * channels, 0.0f);
    // Non-interleaved: one buffer per channel, channel c starting at c times frames; interleaved:
    // a single buffer.
    if (stream.nonInterleavedBuffers) {
      buffers.resize(channels);
      for (std::uint32_t c = 0; c < channels; ++c) {
        buffers[c] = AudioBuffer{1, std::uint32_t(frames * sizeof(float)),
                                 samples.data() + std::size_t(c) * frames};
      }
    } else {
      buffers.resize(1);
      buffers[0] = AudioBuffer{stream.channels, std::uint32_t(frames * channels * sizeof(float)),
                               samples.data()};
    }
    list = AudioBufferList{std::uint32_t(buffers.size()), buffers.data()};
  };
  if (d->spec.input) {
    layOut(*d->spec.input, d->inputSamples, d->inputBuffers, inputList);
    const std::uint32_t channels = bufferChannels(*d->spec.input);
    const std::size_t wanted = std::size_t(frames) * channels;
    // have is rounded down to whole frames: with 2 channels, 5 pending samples and 4 frames,
    // wanted is 8 and have is 4, so 2 frames are filled, the rest stays silent and the odd sample
    // waits.
    const std::size_t have = std::min(wanted, d->pendingInput.size() / channels * channels);
    // Interleaved pending input into the cycle's layout.
    for (std::size_t i = 0; i < have; ++i) {
      const std::size_t frame = i / channels;
      const std::size_t channel = i % channels;
      if (d->spec.input->nonInterleavedBuffers) {
        // De-interleaves: sample i is frame i / channels of channel i % channels.
        d->inputSamples[channel * frames + frame] = d->pendingInput[i];
      } else {
        d->inputSamples[i] = d->pendingInput[i];
      }
    }
    // Only what the cycle used is removed from the pending input.
    d->pendingInput.erase(d->pendingInput.begin(), d->pendingInput.begin() + std::ptrdiff_t(have));
    inputArg = &inputList;
  }
  if (d->spec.output) {
    layOut(*d->spec.output, d->outputSamples, d->outputBuffers, outputList);
    outputArg = &outputList;
  }

  // Every running callback gets the same buffers in creation order, so a later one sees what an
  // earlier one wrote to the output.
  for (const Proc& p : d->procs) {
    if (p.running) p.proc(inputArg, outputArg, p.context);
  }

  // A device with no output stream has nothing to record or loop back.
  if (!d->spec.output) return true;
  // What was played, interleaved.
  const StreamSpec& out = *d->spec.output;
  const std::uint32_t outChannels = bufferChannels(out);
  std::vector<float> played(std::size_t(frames) * outChannels);
  // Interleaves the output whatever its buffer layout.
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      played[f * outChannels + c] = out.nonInterleavedBuffers
                                        ? d->outputSamples[c * frames + f]
                                        : d->outputSamples[f * outChannels + c];
    }
  }
  Device* target = d->loopback ? find(*d->loopback) : nullptr;
  // A loopback to a missing device or one with no input falls back to the played queue.
  if (target == nullptr || !target->spec.input) {
    // Bounded to kQueueSeconds of audio: at 48000 Hz stereo that is 960000 samples.
    appendBounded(d->played, played, std::size_t(kQueueSeconds * d->spec.sampleRate) * outChannels);
    return true;
  }
  const std::uint32_t inChannels = bufferChannels(*target->spec.input);
  std::vector<float> looped(std::size_t(frames) * inChannels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < inChannels; ++c) {
      // Channels are matched by number and extra output channels are dropped; extra input channels
      // stay silent, except that mono output fills every input channel; stereo into four channels
      // leaves channels 2 and 3 silent.
      if (c < outChannels) {
        looped[f * inChannels + c] = played[f * outChannels + c];
      } else if (outChannels == 1) {
        looped[f * inChannels + c] = played[f];
      }
    }
  }
  // Bounded by the target's rate; the samples are passed on without rate conversion.
  appendBounded(target->pendingInput, looped,
                std::size_t(kQueueSeconds * target->spec.sampleRate) * inChannels);
  return true;
}

std::vector<float> SimAudioSystem::takePlayed(DeviceID device) {
  std::lock_guard lock(mutex_);
  Device* d = find(device);
  if (d == nullptr) return {};
  // Hands over the played samples and leaves the queue empty.
  return std::exchange(d->played, {});
}

std::vector<float> SimAudioSystem::takeInput(DeviceID device) {
  std::lock_guard lock(mutex_);
  Device* d = find(device);
  if (d == nullptr) return {};
  return std::exchange(d->pendingInput, {});
}

void SimAudioSystem::pushInput(DeviceID device, std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  Device* d = find(device);
  // Ignored for an unknown device or one without input; samples are taken as interleaved frames.
  if (d == nullptr || !d->spec.input) return;
  appendBounded(d->pendingInput, samples,
                std::size_t(kQueueSeconds * d->spec.sampleRate) * bufferChannels(*d->spec.input));
}

void SimAudioSystem::startClock() {
  std::lock_guard lock(mutex_);
  if (clockRunning_) return;
  clockRunning_ = true;
  // framesOwed starts at zero, so time before the clock started is not paid out.
  for (auto& [id, d] : devices_) d.framesOwed = 0;
  // Started under mutex_, so clockLoop waits for the lock until startClock returns.
  clock_ = std::thread([this] { clockLoop(); });
}

void SimAudioSystem::stopClock() {
  {
    std::lock_guard lock(mutex_);
    if (!clockRunning_) return;
    // The flag is cleared under the lock so the clock thread sees it when it next wakes.
    clockRunning_ = false;
  }
  clockWake_.notify_all();
  // Joined outside mutex_, since the clock thread needs the lock to see the flag and leave.
  clock_.join();
}

void SimAudioSystem::clockLoop() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(2);
  // The clock holds mutex_ except while waiting, so every call on this object waits out a running
  // cycle.
  std::unique_lock lock(mutex_);
  auto last = Clock::now();
  while (clockRunning_) {
    // Wakes every 2 ms or when stopClock notifies; an early wake only shortens elapsed.
    clockWake_.wait_for(lock, kTick);
    if (!clockRunning_) break;
    const auto now = Clock::now();
    // The measured time is used rather than kTick, so a late wake pays out more frames.
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    for (auto& [id, d] : devices_) {
      const bool running =
          std::any_of(d.procs.begin(), d.procs.end(), [](const Proc& p) { return p.running; });
      if (!running || d.spec.bufferFrames == 0) {
        // Idle devices owe nothing, so starting a callback causes no burst of catch-up cycles.
        d.framesOwed = 0;
        continue;
      }
      // At 48000 Hz, 2.5 ms adds 120 frames; with 256-frame buffers no cycle runs until 256 are
      // owed, and the remainder carries over.
      d.framesOwed += elapsed * d.spec.sampleRate;
      // After a long stall several cycles run back to back.
      while (d.framesOwed >= d.spec.bufferFrames) {
        d.framesOwed -= d.spec.bufferFrames;
        pumpLocked(id, d.spec.bufferFrames);
      }
    }
  }
}

// --- Inspecting ---

std::optional<double> SimAudioSystem::sampleRateOf(DeviceID device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.sampleRate;
}

std::optional<std::uint32_t> SimAudioSystem::bufferFramesOf(DeviceID device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.bufferFrames;
}

// Counts callbacks created, running or not.
std::size_t SimAudioSystem::procCount(DeviceID device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(device);
  return d == nullptr ? 0 : d->procs.size();
}

std::size_t SimAudioSystem::runningProcCount(DeviceID device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find(device);
  if (d == nullptr) return 0;
  return std::size_t(
      std::count_if(d->procs.begin(), d->procs.end(), [](const Proc& p) { return p.running; }));
}

// --- AudioSystem ---

std::optional<DeviceID> SimAudioSystem::deviceForUID(std::string_view uid) {
  std::lock_guard lock(mutex_);
  record(fmt::format("deviceForUID {}", uid));
  // Only failures injected without a device match this call.
  if (failure(Call::deviceForUID, std::nullopt)) return std::nullopt;
  for (const auto& [id, d] : devices_) {
    // When several devices share a uid, whichever comes first in iteration is returned.
    if (d.spec.uid == uid) return id;
  }
  return std::nullopt;
}

std::optional<std::vector<DeviceID>> SimAudioSystem::devices() {
  std::lock_guard lock(mutex_);
  record("devices");
  if (failure(Call::devices, std::nullopt)) return std::nullopt;
  std::vector<DeviceID> ids;
  for (const auto& [id, d] : devices_) ids.push_back(id);
  return ids;
}

std::optional<std::string> SimAudioSystem::deviceName(DeviceID device) {
  std::lock_guard lock(mutex_);
  record(fmt::format("deviceName {}", device));
  if (failure(Call::deviceName, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.name;
}

std::optional<std::string> SimAudioSystem::deviceUID(DeviceID device) {
  std::lock_guard lock(mutex_);
  record(fmt::format("deviceUID {}", device));
  if (failure(Call::deviceUID, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.uid;
}

std::optional<std::string> SimAudioSystem::deviceProperty(DeviceID device, std::string_view key) {
  std::lock_guard lock(mutex_);
  record(fmt::format("deviceProperty {} {}", device, key));
  if (failure(Call::deviceProperty, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  auto it = d->spec.properties.find(key);
  if (it == d->spec.properties.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> SimAudioSystem::streamCount(DeviceID device, Scope scope) {
  std::lock_guard lock(mutex_);
  record(fmt::format("streamCount {} {}", device, scopeName(scope)));
  if (failure(Call::streamCount, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  switch (scope) {
    case Scope::input:
      return d->spec.input ? 1u : 0u;
    case Scope::output:
      return d->spec.output ? 1u : 0u;
    case Scope::global:
      // Global counts both streams, from 0 to 2.
      return (d->spec.input ? 1u : 0u) + (d->spec.output ? 1u : 0u);
  }
  return std::nullopt;
}

std::optional<StreamDescription> SimAudioSystem::streamFormat(DeviceID device, Scope scope) {
  std::lock_guard lock(mutex_);
  record(fmt::format("streamFormat {} {}", device, scopeName(scope)));
  if (failure(Call::streamFormat, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  // Every scope but input, global included, reads the output stream.
  const std::optional<StreamSpec>& stream = scope == Scope::input ? d->spec.input : d->spec.output;
  if (!stream) return std::nullopt;
  StreamDescription desc;
  desc.sampleRate = d->spec.sampleRate;
  desc.channelsPerFrame = stream->channels;
  desc.bitsPerChannel = 32;
  desc.isFloat = true;
  desc.isNonInterleaved = stream->nonInterleavedBuffers;
  // 4 bytes for each per-channel buffer; interleaved stereo gives 8.
  desc.bytesPerFrame = stream->nonInterleavedBuffers ? 4 : 4 * stream->channels;
  return desc;
}

std::optional<double> SimAudioSystem::nominalSampleRate(DeviceID device) {
  std::lock_guard lock(mutex_);
  record(fmt::format("nominalSampleRate {}", device));
  if (failure(Call::nominalSampleRate, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.sampleRate;
}

Status SimAudioSystem::setNominalSampleRate(DeviceID device, double rate) {
  std::lock_guard lock(mutex_);
  record(fmt::format("setNominalSampleRate {} {}", device, rate));
  // An injected failure is returned before any check of device or value.
  if (auto s = failure(Call::setNominalSampleRate, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  // Also rejects NaN; the new rate drives the clock and the queue bounds from then on.
  if (!(rate > 0)) return status::illegalValue;
  d->spec.sampleRate = rate;
  return status::ok;
}

std::optional<std::uint32_t> SimAudioSystem::bufferFrameSize(DeviceID device) {
  std::lock_guard lock(mutex_);
  record(fmt::format("bufferFrameSize {}", device));
  if (failure(Call::bufferFrameSize, device)) return std::nullopt;
  const Device* d = find(device);
  if (d == nullptr) return std::nullopt;
  return d->spec.bufferFrames;
}

Status SimAudioSystem::setBufferFrameSize(DeviceID device, std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  record(fmt::format("setBufferFrameSize {} {}", device, frames));
  if (auto s = failure(Call::setBufferFrameSize, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  // A size of 0 is refused; the clock skips such devices anyway.
  if (frames == 0) return status::illegalValue;
  d->spec.bufferFrames = frames;
  return status::ok;
}

Status SimAudioSystem::createIOProc(DeviceID device, IOProc proc, void* context, IOProcID& id) {
  std::lock_guard lock(mutex_);
  record(fmt::format("createIOProc {}", device));
  // id is set to kNoIOProc first, so every failure leaves it there.
  id = kNoIOProc;
  if (auto s = failure(Call::createIOProc, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  if (proc == nullptr) return status::illegalValue;
  // Callback ids count across all devices and are never reused.
  id = nextProc_++;
  // A new callback does not run until start.
  d->procs.push_back(Proc{id, proc, context});
  return status::ok;
}

Status SimAudioSystem::destroyIOProc(DeviceID device, IOProcID id) {
  std::lock_guard lock(mutex_);
  record(fmt::format("destroyIOProc {}", device));
  if (auto s = failure(Call::destroyIOProc, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  auto it =
      std::find_if(d->procs.begin(), d->procs.end(), [id](const Proc& p) { return p.id == id; });
  // An id created on another device also gives badProc.
  if (it == d->procs.end()) return status::badProc;
  d->procs.erase(it);
  return status::ok;
}

Status SimAudioSystem::start(DeviceID device, IOProcID id) {
  std::lock_guard lock(mutex_);
  record(fmt::format("start {}", device));
  if (auto s = failure(Call::start, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  for (Proc& p : d->procs) {
    if (p.id == id) {
      // Starting a running callback again succeeds and changes nothing.
      p.running = true;
      return status::ok;
    }
  }
  return status::badProc;
}

Status SimAudioSystem::stop(DeviceID device, IOProcID id) {
  // Holding the mutex waits out a cycle that is running on the clock thread.
  std::lock_guard lock(mutex_);
  record(fmt::format("stop {}", device));
  if (auto s = failure(Call::stop, device)) return *s;
  Device* d = find(device);
  if (d == nullptr) return status::badDevice;
  for (Proc& p : d->procs) {
    if (p.id == id) {
      p.running = false;
      return status::ok;
    }
  }
  return status::badProc;
}

std::optional<DeviceID> SimAudioSystem::defaultInputDevice() {
  std::lock_guard lock(mutex_);
  record("defaultInputDevice");
  if (failure(Call::defaultInputDevice, std::nullopt)) return std::nullopt;
  return defaultInput_;
}

Status SimAudioSystem::setDefaultInputDevice(DeviceID device) {
  std::lock_guard lock(mutex_);
  record(fmt::format("setDefaultInputDevice {}", device));
  if (auto s = failure(Call::setDefaultInputDevice, device)) return *s;
  const Device* d = find(device);
  // Unlike setDefaultInput, this requires a device with an input stream and tells no observers.
  if (d == nullptr || !d->spec.input) return status::badDevice;
  defaultInput_ = device;
  return status::ok;
}

std::optional<DeviceID> SimAudioSystem::defaultOutputDevice() {
  std::lock_guard lock(mutex_);
  record("defaultOutputDevice");
  if (failure(Call::defaultOutputDevice, std::nullopt)) return std::nullopt;
  return defaultOutput_;
}

// Modules are unsupported: no log entry and no injected failure.
std::optional<std::vector<ModuleInfo>> SimAudioSystem::modules() { return std::nullopt; }

Status SimAudioSystem::loadModule(std::string_view, std::string_view, std::uint32_t& index) {
  // index is zeroed so the caller never reads an unset value.
  index = 0;
  return status::unsupported;
}

Status SimAudioSystem::unloadModule(std::uint32_t) { return status::unsupported; }

}  // namespace orvanta::audio
