/*
 * Reads back the virtual microphone's input through an IO proc and hands each block to a sink as a
 * float PCM buffer. start checks the driver, its input format and the default output, then creates
 * and starts the proc with a context holding this monitor and the format. stop takes the proc,
 * device, sink and context under lock_ and tears them down outside it. The proc runs on the audio
 * system's thread: it copies the block into a new buffer, counts it and calls the sink it read
 * under the lock. Server news goes to the queue, where a default output that would loop stops the
 * read-back and reports the failure.
 */
#include "media/monitor/virtual_mic_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "media/audio/virtual_mic_driver.h"
#include "platform/dispatch_check.h"
#include "support/diag_log.h"

namespace orvanta {

// Passed to the proc as its raw context pointer. procContext_ owns it while the proc exists, and
// it is freed only after stop has stopped and destroyed the proc.
struct VirtualMicMonitor::ProcContext {
  VirtualMicMonitor* monitor;
  audio::AudioFormat format;
};

std::string VirtualMicMonitor::Failure::description() const {
  switch (kind) {
    case Kind::startFailed:
      return fmt::format("启动设备回读失败（{}）", status);
    case Kind::driverMissing:
      return "未找到 Orvanta 虚拟麦克风，请先安装音频组件";
    case Kind::noInputFormat:
      return "读取虚拟麦克风格式失败，请卸载后重装音频组件";
    case Kind::outputIsVirtual:
      return "当前输出设备就是虚拟麦克风，监听会形成回灌，请先切到扬声器或耳机";
  }
  return {};
}

// router is dereferenced, so it must not be null; server news is followed only when a queue is
// given and the router has an audio system.
VirtualMicMonitor::VirtualMicMonitor(Dependencies dependencies)
    : router_(*dependencies.router),
      log_(std::move(dependencies.log)),
      queue_(std::move(dependencies.queue)),
      newsSource_(queue_ ? router_.audioSystem() : nullptr) {
  // Called on the audio system's thread, which must not be called back: the news goes to the
  // queue.
  if (queue_ && newsSource_) {
    // this is captured as a raw pointer; serverNews runs only while alive_ still has an owner.
    serverObserver_ =
        newsSource_->addServerObserver([queue = queue_, alive = std::weak_ptr<bool>(alive_), this] {
          queue->async([alive, this] {
            if (alive.lock()) serverNews();
          });
        });
  }
}

// Unsubscribes first so no more news is queued, then stops the read-back.
VirtualMicMonitor::~VirtualMicMonitor() {
  if (serverObserver_ != 0) newsSource_->removeServerObserver(serverObserver_);
  stop();
}

void VirtualMicMonitor::log(std::string_view message) const {
  if (log_) {
    log_(message);
  } else {
    DiagLog::log(message);
  }
}

// The output is compared with the microphone and with the driver's writer device; having no
// default output is not a failure.
std::optional<VirtualMicMonitor::Failure> VirtualMicMonitor::checkOutput(audio::DeviceID mic) {
  audio::AudioSystem& audio = *router_.audioSystem();
  // Playing the microphone, or the writer that feeds it, would loop the signal back into it.
  if (const std::optional<audio::DeviceID> output = audio.defaultOutputDevice()) {
    if (*output == mic || audio.deviceForUID(VirtualMicDriver::kWriterUID) == output) {
      return Failure::outputIsVirtual();
    }
  }
  return std::nullopt;
}

// Reads the device under lock_ and returns at once when no proc is running.
void VirtualMicMonitor::serverNews() {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  std::optional<audio::DeviceID> mic;
  {
    std::lock_guard lock(lock_);
    if (procID_) mic = deviceID_;
  }
  if (!mic) return;
  const std::optional<Failure> failure = checkOutput(*mic);
  if (!failure) return;
  log("monitor: 默认输出设备换成了会回灌到虚拟麦克风的设备，停止回读");
  // stopped_ is taken before stop, which clears it, so the callback can still be told why the
  // read-back ended.
  Stopped stopped = std::move(stopped_);
  stop();
  if (stopped) stopped(*failure);
}

// Any earlier read-back is stopped first. A failure before the proc starts leaves no sink, proc or
// context behind, because the sink set before createIOProc is cleared on both error paths.
std::optional<VirtualMicMonitor::Failure> VirtualMicMonitor::start(Sink sink, Stopped stopped) {
  stop();
  audio::AudioSystem& audio = *router_.audioSystem();

  const std::optional<audio::DeviceID> mic = router_.micDeviceID();
  if (!mic) return Failure::driverMissing();

  const std::optional<audio::StreamDescription> description =
      audio.streamFormat(*mic, audio::Scope::input);
  if (!description || !(description->sampleRate > 0)) return Failure::noInputFormat();
  // A description with zero channels is taken as stereo.
  const std::uint32_t channels =
      description->channelsPerFrame == 0 ? 2 : description->channelsPerFrame;
  const std::optional<audio::AudioFormat> format = audio::AudioFormat::make(
      audio::CommonFormat::float32, description->sampleRate, channels, false);
  if (!format) return Failure::noInputFormat();

  if (std::optional<Failure> failure = checkOutput(*mic)) return failure;

  // The context is made before the proc so its address can be handed over; moving the unique_ptr
  // later keeps the object, and so that address, in place.
  auto context = std::make_unique<ProcContext>(ProcContext{this, *format});
  ProcContext* raw = context.get();
  {
    std::lock_guard lock(lock_);
    // The sink and format are published before the proc is started, so the first callback already
    // finds them.
    sink_ = std::make_shared<const Sink>(std::move(sink));
    readbackFormat_ = format;
    readbackBlocks_ = 0;
  }
  auto clearSink = [this] {
    std::lock_guard lock(lock_);
    sink_.reset();
  };

  audio::IOProcID proc = audio::kNoIOProc;
  const audio::Status created = audio.createIOProc(*mic, readbackProc, raw, proc);
  if (created != audio::status::ok || proc == audio::kNoIOProc) {
    clearSink();
    return Failure::startFailed(created);
  }
  const audio::Status started = audio.start(*mic, proc);
  if (started != audio::status::ok) {
    audio.destroyIOProc(*mic, proc);
    clearSink();
    return Failure::startFailed(started);
  }
  {
    // Device, proc and context are stored only after a successful start, so isRunning is true only
    // for a running proc.
    std::lock_guard lock(lock_);
    deviceID_ = mic;
    procID_ = proc;
    procContext_ = std::move(context);
  }
  stopped_ = std::move(stopped);
  log(fmt::format("monitor: 设备回读已启动 device={} 格式={}Hz/{}ch", *mic,
                  std::lround(format->sampleRate()), format->channelCount()));
  return std::nullopt;
}

void VirtualMicMonitor::stop() {
  // stopped_ is cleared so a plain stop never reports a failure; serverNews has already taken it
  // out.
  stopped_ = nullptr;
  std::optional<audio::IOProcID> proc;
  std::optional<audio::DeviceID> device;
  std::unique_ptr<ProcContext> context;
  {
    // Fields are taken under the lock but the proc is stopped outside it, so waiting for a running
    // callback, which takes lock_ itself, never blocks on this lock.
    std::lock_guard lock(lock_);
    proc = std::exchange(procID_, std::nullopt);
    device = std::exchange(deviceID_, std::nullopt);
    sink_.reset();
    context = std::move(procContext_);
  }
  if (proc && device) {
    audio::AudioSystem& audio = *router_.audioSystem();
    // Stopping is synchronous: once it returns the callback no longer runs, and its context
    // can go.
    audio.stop(*device, *proc);
    audio.destroyIOProc(*device, *proc);
    log("monitor: 设备回读已停止");
  }
}

std::optional<audio::AudioFormat> VirtualMicMonitor::readbackFormat() const {
  std::lock_guard lock(lock_);
  return readbackFormat_;
}

std::int64_t VirtualMicMonitor::readbackBlocks() const {
  std::lock_guard lock(lock_);
  return readbackBlocks_;
}

bool VirtualMicMonitor::isRunning() const {
  std::lock_guard lock(lock_);
  return procID_.has_value();
}

// The audio system's entry point: it recovers the monitor and the format from the raw context.
void VirtualMicMonitor::readbackProc(const audio::AudioBufferList* input,
                                     audio::AudioBufferList* /*output*/, void* context) {
  if (input == nullptr || context == nullptr) return;
  auto* c = static_cast<ProcContext*>(context);
  c->monitor->readback(*input, c->format);
}

void VirtualMicMonitor::readback(const audio::AudioBufferList& input,
                                 const audio::AudioFormat& format) {
  if (input.numberBuffers == 0 || input.buffers == nullptr) return;
  const audio::AudioBuffer& first = input.buffers[0];
  // The frame size comes from the first buffer: e channels of 4-byte floats, at least 1. With 2
  // channels and 3,840 bytes, frames = 3,840 / 8 = 480; a block smaller than one frame is dropped.
  const std::uint32_t e = std::max<std::uint32_t>(1, first.numberChannels);
  const std::uint32_t bytes = first.dataByteSize;
  if (bytes < 4 * e) return;
  const std::uint32_t frames = bytes / (4 * e);

  std::shared_ptr<audio::PCMBuffer> buffer = audio::PCMBuffer::make(format, frames);
  if (!buffer || buffer->floatChannelData() == nullptr) return;
  buffer->setFrameLength(frames);
  float* const* out = buffer->floatChannelData();
  const std::uint32_t channels = format.channelCount();

  // One buffer is read as interleaved frames; several buffers are read as one plane per channel.
  if (input.numberBuffers == 1) {
    if (first.data == nullptr) return;
    const auto* in = static_cast<const float*>(first.data);
    // A mono input goes to every channel; channels beyond the input's take its last one.
    for (std::uint32_t i = 0; i < channels; ++i) {
      // With e = 1 and a stereo format, both output channels read source channel 0.
      const std::uint32_t source = std::min(i, e - 1);
      for (std::uint32_t j = 0; j < frames; ++j) out[i][j] = in[std::size_t(j) * e + source];
    }
  } else {
    // Output channels beyond the buffer count, and buffers with null data, are not written.
    const std::uint32_t count = std::min(input.numberBuffers, channels);
    for (std::uint32_t i = 0; i < count; ++i) {
      const audio::AudioBuffer& b = input.buffers[i];
      if (b.data == nullptr) continue;
      // A buffer shorter than the first gives only what it holds.
      const std::uint32_t n = std::min(frames, b.dataByteSize / 4);
      std::memcpy(out[i], b.data, std::size_t(n) * sizeof(float));
    }
  }

  // The sink is copied under the lock and called outside it, so a stop during the call keeps this
  // copy alive until the call returns.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(lock_);
    readbackBlocks_ += 1;
    sink = sink_;
  }
  // A sink holding an empty function is skipped.
  if (sink && *sink) (*sink)(buffer);
}

}  // namespace orvanta
