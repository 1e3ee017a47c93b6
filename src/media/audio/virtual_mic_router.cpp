#include "media/audio/virtual_mic_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "platform/dispatch_check.h"
#include "support/diag_log.h"

namespace orvanta {
namespace {

constexpr double kRequestedRate = 48'000.0;
constexpr std::uint32_t kRequestedBufferFrames = 1'024;
constexpr auto kRateSettlePause = std::chrono::microseconds(60'000);
constexpr int kMaxEarlyExitLogs = 5;
constexpr std::int64_t kFeedLogEvery = 200;
// What the unique identifiers of the driver's devices (and their monitors) start with.
constexpr std::string_view kDriverPrefix = "com.velmodine.orvanta.";

// A rate as a decimal with a fractional part ("48000.0", "44100.5").
std::string decimal(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{:.1f}", value);
  }
  return fmt::format("{}", value);
}

// A rate as a whole number, cut toward zero.
std::string whole(double value) {
  if (!std::isfinite(value)) return "0";
  return fmt::format("{}", static_cast<long long>(value));
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

audio::AudioFormat VirtualMicRouter::routingFormat() {
  return *audio::AudioFormat::make(audio::CommonFormat::float32, 48'000, 2, false);
}

VirtualMicRouter::VirtualMicRouter(Dependencies dependencies)
    : audio_(std::move(dependencies.audio)),
      dispatcher_(std::move(dependencies.dispatcher)),
      log_(std::move(dependencies.log)),
      pause_(std::move(dependencies.pause)) {
  if (!log_) log_ = [](std::string_view line) { DiagLog::log(line); };
  if (!pause_) pause_ = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  // A restarted server picks its own default input; the news of it reaches the main queue.
  if (audio_ && dispatcher_) {
    serverObserver_ = audio_->addServerObserver(
        [main = dispatcher_->mainQueue(), alive = std::weak_ptr<bool>(alive_), this] {
          main->async([alive, this] {
            if (alive.lock()) serverNews();
          });
        });
  }
}

VirtualMicRouter::~VirtualMicRouter() {
  if (serverObserver_ != 0) audio_->removeServerObserver(serverObserver_);
  // The callback reads the ring, which goes with this object.
  std::lock_guard lock(ioLock_);
  stopCallbackLocked();
}

void VirtualMicRouter::log(const std::string& message) { log_(message); }

void VirtualMicRouter::earlyExit(const std::string& message) {
  if (feedDropLogs_ >= kMaxEarlyExitLogs) return;
  ++feedDropLogs_;
  log(message);
}

void VirtualMicRouter::setRoutingFlag(bool on) {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  if (routing_ == on) return;
  routing_ = on;
  auto announce = [weak = std::weak_ptr<ObserverList<void()>>(observers_)] {
    if (const auto observers = weak.lock()) observers->notify();
  };
  if (dispatcher_) {
    dispatcher_->mainQueue()->async(announce);
  } else {
    announce();
  }
}

VirtualMicRouter::ObserverId VirtualMicRouter::addObserver(std::function<void()> observer) {
  return observers_->add(std::move(observer));
}

void VirtualMicRouter::removeObserver(ObserverId id) { observers_->remove(id); }

void VirtualMicRouter::renderProc(const audio::AudioBufferList*, audio::AudioBufferList* output,
                                  void* context) {
  RealtimeRender::process(output, *static_cast<const RingState*>(context));
}

// --- Devices ---

std::optional<audio::DeviceID> VirtualMicRouter::deviceForUID(std::string_view uid) {
  const auto device = audio_->deviceForUID(uid);
  if (!device || *device == audio::kNoDevice) return std::nullopt;
  return device;
}

std::optional<audio::DeviceID> VirtualMicRouter::findMicDevice() {
  if (auto device = deviceForUID(VirtualMicDriver::kMicrophoneUID)) return device;
  const auto devices = audio_->devices();
  if (!devices) return std::nullopt;
  for (audio::DeviceID device : *devices) {
    const auto name = audio_->deviceName(device);
    if (name && *name == VirtualMicDriver::kMicrophoneName) return device;
  }
  return std::nullopt;
}

bool VirtualMicRouter::hasOutputStream(audio::DeviceID device) {
  const auto streams = audio_->streamCount(device, audio::Scope::output);
  return streams && *streams >= 1;
}

bool VirtualMicRouter::setDefaultInput(audio::DeviceID device) {
  const audio::Status status = audio_->setDefaultInputDevice(device);
  if (status != audio::status::ok) {
    log(fmt::format("virtualmic: 设置系统默认输入失败 OSStatus={}（沙盒内属正常）", status));
    return false;
  }
  return true;
}

void VirtualMicRouter::takeOverDefaultInput() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  takeoverConnection_ = audio_->connectionCount();
  sessionManagerUntil_.reset();
  if (defaultInputReplaced_) return;
  auto readDefault = [this]() -> std::optional<audio::DeviceID> {
    const auto device = audio_->defaultInputDevice();
    if (!device || *device == audio::kNoDevice) return std::nullopt;
    return device;
  };
  if (readDefault() == findMicDevice()) {
    log("virtualmic: 系统默认输入已是本设备，无需切换");
    return;
  }
  savedDefaultInput_ = readDefault();
  const auto microphone = findMicDevice();
  if (!microphone || !setDefaultInput(*microphone)) return;
  defaultInputReplaced_ = true;
  log(fmt::format("virtualmic: 系统默认输入已切换到本设备（原设备={}），断开后自动恢复",
                  savedDefaultInput_ ? fmt::format("{}", *savedDefaultInput_) : "无"));
}

double VirtualMicRouter::now() const { return dispatcher_ ? dispatcher_->clock().nowSeconds() : 0; }

void VirtualMicRouter::serverNews() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  {
    std::lock_guard lock(ioLock_);
    if (deviceID_) {
      const bool present = audio_->deviceUID(*deviceID_).has_value();
      if (present != writerPresent_) {
        writerPresent_ = present;
        log(present ? fmt::format("virtualmic: 写入设备 {} 已回来，继续写入", *deviceID_)
                    : fmt::format("virtualmic: 写入设备 {} 不见了，停止写入", *deviceID_));
      }
    }
  }
  reclaimDefaultInput();
}

void VirtualMicRouter::reclaimDefaultInput() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  if (!routing_) return;
  const std::uint64_t connection = audio_->connectionCount();
  if (connection == takeoverConnection_) {
    // A session manager restarted with the server (WirePlumber) puts back the default it
    // remembered, and it may do so after the router took the default on the new server: it
    // remembers its choice a moment after it is made, so a restart soon after the takeover
    // brings back the input the router took over from. Only that input, and only for a moment
    // after the router took the default again; any other change is the user's.
    if (!sessionManagerUntil_ || now() >= *sessionManagerUntil_ || !savedDefaultInput_) return;
    const auto current = audio_->defaultInputDevice();
    if (current != savedDefaultInput_) return;
    const auto microphone = findMicDevice();
    if (!microphone || !setDefaultInput(*microphone)) return;
    log(fmt::format("virtualmic: 会话管理器恢复了原默认输入 {}，已重新切换到本设备", *current));
    return;
  }
  // The driver's modules come back a moment after the server; its microphone's appearance
  // brings the router here again.
  const auto microphone = findMicDevice();
  if (!microphone) return;
  const auto current = audio_->defaultInputDevice();
  // Set even when the new server has fallen back on the microphone by itself: only a default
  // that was asked for stays when the machine's own microphone turns up a moment later. A set
  // the server refused is tried again at its next news.
  if (!setDefaultInput(*microphone)) return;
  takeoverConnection_ = connection;
  sessionManagerUntil_ = now() + kSessionManagerSeconds;
  if (current == microphone) return;
  // What the new server chose is what goes back. While it has not chosen a microphone of the
  // machine's yet (it falls back on a monitor of an output, or on one of the driver's devices,
  // until one turns up), the device saved before, which keeps its number on the new server,
  // still is.
  if (current && *current != audio::kNoDevice &&
      !audio_->deviceUID(*current).value_or("").starts_with(kDriverPrefix) &&
      audio_->deviceProperty(*current, "device.class") != "monitor") {
    savedDefaultInput_ = current;
  }
  defaultInputReplaced_ = true;
  log(fmt::format("virtualmic: 声音服务器重启后默认输入已重新切换到本设备（原设备={}）",
                  savedDefaultInput_ ? fmt::format("{}", *savedDefaultInput_) : "无"));
}

// --- Routing ---

void VirtualMicRouter::stopCallbackLocked() {
  if (ioProcID_ && deviceID_) {
    audio_->stop(*deviceID_, *ioProcID_);
    audio_->destroyIOProc(*deviceID_, *ioProcID_);
  }
  ioProcID_.reset();
  deviceID_.reset();
}

bool VirtualMicRouter::start(const std::optional<audio::AudioFormat>& sourceFormat) {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  // The writer device, else the microphone device, with an output stream.
  std::optional<audio::DeviceID> device = deviceForUID(VirtualMicDriver::kWriterUID);
  if (!device || !hasOutputStream(*device)) {
    device = findMicDevice();
    if (device && !hasOutputStream(*device)) device.reset();
  }
  if (!device) {
    log("virtualmic: 未找到虚拟麦克风写入设备，路由启动失败");
    return false;
  }

  // The sample rate.
  if (const auto rate = audio_->nominalSampleRate(*device);
      rate && std::fabs(*rate - kRequestedRate) > 1) {
    const audio::Status status = audio_->setNominalSampleRate(*device, kRequestedRate);
    if (status != audio::status::ok) {
      log(fmt::format("virtualmic: 切换设备采样率 {} 失败 status={}", whole(kRequestedRate),
                      status));
    } else {
      pause_(kRateSettlePause);
      const double now = audio_->nominalSampleRate(*device).value_or(0);
      log(fmt::format("virtualmic: 设备采样率 {} → {}", whole(*rate), whole(now)));
    }
  }

  // The buffer size.
  if (const auto frames = audio_->bufferFrameSize(*device);
      !frames || *frames < kRequestedBufferFrames) {
    const audio::Status status = audio_->setBufferFrameSize(*device, kRequestedBufferFrames);
    if (status != audio::status::ok) {
      log(fmt::format("virtualmic: 设置缓冲 {} 帧失败 status={}", kRequestedBufferFrames, status));
    } else {
      log(fmt::format("virtualmic: 设备缓冲 {} → {} 帧", frames.value_or(0),
                      kRequestedBufferFrames));
    }
  }

  // The device's format.
  const auto description = audio_->streamFormat(*device, audio::Scope::output);
  std::optional<audio::AudioFormat> target;
  if (description && description->sampleRate > 0) {
    const std::uint32_t channels =
        description->channelsPerFrame == 0 ? 2 : description->channelsPerFrame;
    target = audio::AudioFormat::make(audio::CommonFormat::float32, description->sampleRate,
                                      channels, false);
  }
  if (!target) {
    log(fmt::format("virtualmic: 取设备 {} 输出格式失败", *device));
    return false;
  }

  {
    // Any earlier callback goes first.
    std::lock_guard lock(ioLock_);
    stopCallbackLocked();

    // The ring.
    auto ring = AudioRingBuffer::make(int(target->channelCount()), target->sampleRate());
    if (!ring) {
      log(fmt::format("virtualmic: 环形缓冲创建失败 sr={}", decimal(target->sampleRate())));
      return false;
    }

    ring_ = std::move(ring);
    targetFormat_ = target;
    converter_.reset();
    converterSourceFormat_.reset();
    feedChunks_ = 0;

    // The callback, over a copy of the ring's pointers.
    ioState_ = ring_->state();
    audio::IOProcID procID = audio::kNoIOProc;
    audio::Status status = audio_->createIOProc(*device, &renderProc, &ioState_, procID);
    if (status != audio::status::ok || procID == audio::kNoIOProc) {
      log(fmt::format("virtualmic: CreateIOProcID 失败 status={}", status));
      ring_.reset();
      targetFormat_.reset();
      return false;
    }

    status = audio_->start(*device, procID);
    if (status != audio::status::ok) {
      audio_->destroyIOProc(*device, procID);
      log(fmt::format("virtualmic: AudioDeviceStart 失败 status={}", status));
      ring_.reset();
      targetFormat_.reset();
      return false;
    }

    deviceID_ = device;
    ioProcID_ = procID;
    writerPresent_ = true;
    if (sourceFormat) {
      converter_ = std::make_unique<PCMConverter>();
      converter_->configure(*sourceFormat, *target);
      converterSourceFormat_ = sourceFormat;
    }
  }

  takeOverDefaultInput();

  log(fmt::format("virtualmic: IOProc 直写已启动 device={} 设备格式={}Hz/{}ch", *device,
                  decimal(target->sampleRate()), target->channelCount()));
  return true;
}

void VirtualMicRouter::stop() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  {
    std::lock_guard lock(ioLock_);
    stopCallbackLocked();
    if (ring_) {
      ring_->reset();
      ring_.reset();
    }
    targetFormat_.reset();
    converter_.reset();
    converterSourceFormat_.reset();
  }
  if (defaultInputReplaced_) {
    if (savedDefaultInput_) {
      setDefaultInput(*savedDefaultInput_);
      log(fmt::format("virtualmic: 系统默认输入已恢复原设备 {}", *savedDefaultInput_));
    }
    defaultInputReplaced_ = false;
    savedDefaultInput_.reset();
  }
  sessionManagerUntil_.reset();
}

void VirtualMicRouter::setRouting(bool on, const std::optional<audio::AudioFormat>& sourceFormat) {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  if (on == routing_) return;
  if (!on) {
    stop();
    setRoutingFlag(false);
    userDisabled_ = true;
    return;
  }
  if (start(sourceFormat)) setRoutingFlag(true);
}

void VirtualMicRouter::autoEnable(const std::optional<audio::AudioFormat>& sourceFormat) {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  const bool installed = findMicDevice().has_value();
  if (!routing_ && !userDisabled_ && !autoAttempted_ && installed) {
    autoAttempted_ = true;
    if (!routing_ && start(sourceFormat)) setRoutingFlag(true);
    return;
  }
  log(fmt::format("virtualmic: 自动开启跳过 routing={} 用户关过={} 试过={} 已装={}", flag(routing_),
                  flag(userDisabled_), flag(autoAttempted_), flag(installed)));
}

void VirtualMicRouter::autoDisable() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  if (!routing_ || userDisabled_) return;
  stop();
  setRoutingFlag(false);
  autoAttempted_ = false;
}

void VirtualMicRouter::shutdown() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  bool active = false;
  {
    std::lock_guard lock(ioLock_);
    active = ioProcID_.has_value();
  }
  if (active || defaultInputReplaced_) stop();
  setRoutingFlag(false);
}

// --- Feeding ---

void VirtualMicRouter::feed(std::span<const std::uint8_t> chunk, const audio::AudioFormat& format) {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  std::lock_guard lock(ioLock_);

  if (!routing_ || !ring_ || !targetFormat_) {
    earlyExit(fmt::format("virtualmic: feed 早退 routing={} ring={} target={}", flag(routing_),
                          flag(ring_ != nullptr), flag(targetFormat_.has_value())));
    return;
  }
  // Nothing plays the ring while the writer device is gone: what came in would only be lost,
  // as overrun, and would come out stale once the device is back.
  if (!writerPresent_) {
    earlyExit("virtualmic: feed 早退 写入设备不在");
    return;
  }

  // A converter for the chunk's real format.
  if (!converter_ || converterSourceFormat_ != format) {
    converter_ = std::make_unique<PCMConverter>();
    const bool ready = converter_->configure(format, *targetFormat_);
    converterSourceFormat_ = format;
    log(fmt::format("virtualmic: 转换器按真实源格式重建 src={}Hz/{}ch dst={}Hz/{}ch 需要转换={}",
                    decimal(format.sampleRate()), format.channelCount(),
                    decimal(targetFormat_->sampleRate()), targetFormat_->channelCount(),
                    flag(ready)));
  }

  // Only as much of the chunk as the ring can take now is made into a buffer and converted:
  // the rest would only be dropped at the ring, after costing memory and time in proportion to
  // its length times the rate ratio (a huge chunk, or a tiny rate, could take gigabytes and
  // seconds). The rest counts as overrun, in the device's frames.
  const bool converting = converter_->isReady();
  const std::size_t frames = PCM::frameCount(chunk, format);
  const auto free = std::size_t(ring_->freeFrames());
  std::size_t taken = std::min(frames, free);
  std::int64_t cut = std::int64_t(frames - taken);
  if (converting) {
    // Both rates are positive (a converter exists). With whole rates, free × source / target is
    // exact in a double, so a chunk that just fits is taken whole.
    const double sourceRate = format.sampleRate();
    const double targetRate = targetFormat_->sampleRate();
    taken = std::min(frames, std::size_t(std::floor(double(free) * sourceRate / targetRate)));
    cut = std::llround(double(frames - taken) * targetRate / sourceRate);
  }

  std::shared_ptr<audio::PCMBuffer> buffer;
  if (frames == 0 || taken > 0) {
    buffer = PCM::makeBuffer(chunk, format, taken);
    if (!buffer) {
      earlyExit(fmt::format("virtualmic: feed 早退 makeBuffer 失败 bytes={}", chunk.size()));
      return;
    }
  }

  if (!converting && !format.isFloat()) {
    // Unconverted integer samples would be read as float words: drop them.
    ++droppedChunks_;
    earlyExit(fmt::format("virtualmic: feed 早退 无法转换 src={} dst={}", format.description(),
                          targetFormat_->description()));
    return;
  }
  // What found no room is gone, whatever becomes of the rest.
  ring_->addOverrun(cut);
  if (buffer && converting) {
    auto converted = converter_->convert(buffer);
    if (!converted) {
      earlyExit(fmt::format("virtualmic: feed 早退 convert 失败 src={} dst={}",
                            format.description(), targetFormat_->description()));
      return;
    }
    buffer = std::move(converted);
  }

  if (buffer) {
    // The peak of the first channel.
    if (float* const* channels = buffer->floatChannelData();
        channels != nullptr && buffer->frameLength() > 0) {
      const float* samples = channels[0];
      const std::uint32_t stride = buffer->stride();
      float peak = 0;
      for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
        peak = std::max(peak, std::fabs(samples[std::size_t(i) * stride]));
      }
      peakLevel_ = peak;
    }

    ring_->write(*buffer);
  }

  ++feedChunks_;
  if (feedChunks_ % kFeedLogEvery == 1) {
    log(fmt::format("virtualmic: 已写入 {} 块 块大小={}B 缓冲帧={} 欠载={} 溢出={}", feedChunks_,
                    chunk.size(), ring_->framesHeld(), ring_->underrun(), ring_->overrun()));
  }
}

// --- State ---

std::string VirtualMicRouter::statusText() {
  ORVANTA_DCHECK_ON_QUEUE(dispatcher_ ? dispatcher_->mainQueue() : nullptr);
  bool callback = false;
  std::int64_t underrunFrames = 0;
  std::int64_t overrunFrames = 0;
  std::int64_t held = 0;
  std::int64_t skippedFrames = 0;
  {
    std::lock_guard lock(ioLock_);
    callback = ioProcID_.has_value();
    if (ring_) {
      underrunFrames = ring_->underrun();
      overrunFrames = ring_->overrun();
      held = ring_->framesHeld();
      skippedFrames = ring_->skipped();
    }
  }
  return fmt::format(
      "路由={} 写入块={} 峰值={:.3f} IOProc={} 欠载={} 溢出={} 缓冲帧={} 默认输入已接管={} "
      "驱动已装={} 丢弃块={} 延迟丢弃={}",
      flag(routing_), feedChunks_, peakLevel_, flag(callback), underrunFrames, overrunFrames, held,
      flag(defaultInputReplaced_), flag(findMicDevice().has_value()), droppedChunks_,
      skippedFrames);
}

}  // namespace orvanta
