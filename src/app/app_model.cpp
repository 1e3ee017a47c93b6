/*
 * Keeps the main-queue model behind the app's window: it takes a phone stream client's callbacks
 * (device lists, status, password prompts, stream state, levels, video and audio payloads), holds
 * the fields the UI observes, and routes media to a preview view, a virtual camera and a virtual
 * microphone. Every observed field changes through publish, which skips equal values and posts one
 * notification per changed field. In demo mode the user's actions edit a local demo state and
 * drive a demo source instead of sending commands to the phone. start must run once, on the main
 * queue, after make; it wires the callbacks, applies a host override, schedules a stall watchdog
 * and reads the developer switches.
 */
#include "app/app_model.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/manual_address.h"
#include "media/audio/pcm.h"
#include "media/camera/name_list_text.h"
#include "platform/paths.h"
#include "support/diag_log.h"
#include "support/localization.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;

// The place of the host override and the developer switches.
constexpr std::string_view kHostFile = "/Users/Shared/Orvanta/host";
// The defaults key read for a host only when the host file gives no non-empty text.
constexpr std::string_view kHostKey = "orvanta.host";
// The switch file whose presence makes start log the virtual camera's install diagnostics.
constexpr std::string_view kLogFlag = "/tmp/orvanta-log-on";

const char* flag(bool value) { return value ? "true" : "false"; }

// A rate as the log writes it: a whole number with ".0" ("48000.0"), else as it is.
std::string decimal(double value) {
  // 48000 is finite and whole, so it becomes "48000.0"; 44100.5 fails the whole-number test and
  // prints as "44100.5". NaN, infinities and magnitudes of 1e15 or more also take the default
  // format.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{:.1f}", value);
  }
  return fmt::format("{}", value);
}

// The text of a switch file that holds UTF-8; nothing when it does not count or cannot be read
// as such.
std::optional<std::string> readUtf8SwitchFile(const fs::path& file) {
  // Nothing comes back when readSwitchFile gives nothing or when its bytes fail UTF-8 validation;
  // otherwise the text passes through unchanged.
  auto text = readSwitchFile(file);
  if (!text) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  if (!isValidUtf8(std::span(bytes, text->size()))) return std::nullopt;
  return text;
}

}  // namespace

// --- creation

std::shared_ptr<AppModel> AppModel::make(Dependencies dependencies) {
  // The model must be owned by a shared_ptr from the start, because its callbacks capture
  // weak_from_this, which yields an empty pointer for an object no shared_ptr owns.
  return std::shared_ptr<AppModel>(new AppModel(std::move(dependencies)));
}

// clock_, main_ and environment_ read deps_ after it has been moved in, which works only because
// deps_ is declared before them in the class. A missing clock or environment falls back to the
// dispatcher's clock and the process environment.
AppModel::AppModel(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : deps_.dispatcher->clock()),
      main_(deps_.dispatcher->mainQueue()),
      environment_(deps_.environment ? deps_.environment : environment()),
      status_(localized("mac.status.searching")),
      demoState_(makeDemoState()) {
  // With this default in place, log() can call deps_.log without a null check.
  if (!deps_.log) deps_.log = [](std::string_view line) { DiagLog::log(line); };
}

AppModel::~AppModel() {
  // Cancelling the timer means no tick is scheduled after the model is gone.
  if (streamWatchdog_) streamWatchdog_->cancel();
  // The read-back hands buffers to the player: it ends before the player can go.
  if (deps_.monitor) deps_.monitor->stop();
}

// Builds the fixed starting demo state: 1080 quality, 4:3 aspect, two cameras with the front one
// selected, every effect off, unmuted and vonr48 audio. Both the constructor and each entry into
// demo mode use it, so earlier demo choices do not survive.
StreamState AppModel::makeDemoState() {
  const CameraInfo front{"demo.front", localized("mac.demo.camera.front"), "front"};
  const CameraInfo back{"demo.back", localized("mac.demo.camera.back"), "back"};
  StreamState demo;
  demo.quality = VideoQuality(VideoQuality::s1080).rawValue();
  demo.aspect = StreamAspect(StreamAspect::r4x3).rawValue();
  // One cap per aspect case, each set to the height of the s3240 quality.
  demo.aspectCaps.assign(StreamAspect::allCases().size(),
                         std::uint16_t(VideoQuality(VideoQuality::s3240).height()));
  demo.devices = {front, back};
  demo.selectedDeviceID = front.id;
  demo.deviceName = front.name;
  demo.avatarOn = false;
  demo.faceBlurOn = false;
  demo.blurStrength = "medium";
  demo.voiceStyle = "off";
  demo.avatarCharacter = "male";
  demo.muted = false;
  demo.audioQuality = AudioQuality(AudioQuality::vonr48).rawValue();
  demo.mirrorOn = false;
  demo.avatarCustomization.clear();
  demo.videoPaused = false;
  return demo;
}

// --- helpers

double AppModel::now() const { return clock_.nowSeconds(); }

bool AppModel::exists(std::string_view literalPath) const {
  // Switch files sit where every user can write; only this user's own (or root's) count.
  return switchIsOn(environment_->paths.resolve(literalPath));
}

void AppModel::log(std::string_view message) const { deps_.log(message); }

void AppModel::cameraLog(std::string_view message) const { deps_.virtualCamera->log(message); }

// --- observing

AppModel::ObserverId AppModel::addObserver(std::function<void(Field)> observer) {
  // Observers are added, removed and notified only on the main queue, so the observer list needs
  // no lock.
  ORVANTA_DCHECK_ON_QUEUE(main_);
  return observers_.add(std::move(observer));
}

void AppModel::removeObserver(ObserverId id) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  observers_.remove(id);
}

// The member is assigned and announced only when the new value differs, so repeating a value sends
// no notification. type_identity_t keeps value out of template deduction: T comes from the member
// alone, and arguments such as false or an empty optional convert to the member's type.
template <class T>
void AppModel::publish(Field field, T& member, std::type_identity_t<T> value) {
  if (member == value) return;
  member = std::move(value);
  announce(field);
}

void AppModel::announce(Field field) {
  // Posted, so that an observer never runs inside an operation that is still changing fields.
  main_->async([weak = weak_from_this(), field] {
    auto self = weak.lock();
    if (self) self->observers_.notify(field);
  });
}

// --- derived values

std::optional<StreamState> AppModel::displayState() const {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Outside demo mode this is the phone's last state, which is empty while disconnected or after
  // the connection is dropped or cancelled.
  if (demoMode_) return demoState_;
  return state_;
}

std::string AppModel::displayName(const std::string& key) const {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const auto it = deviceNames_.find(key);
  // A key with no known name is shown as the key itself.
  return it != deviceNames_.end() ? it->second : key;
}

std::optional<std::string> AppModel::connectedTitle() const {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Gives the phone's reported device name first, then the last target name, and nothing when
  // neither is set or when not connected.
  if (!isConnected_) return std::nullopt;
  if (state_ && !state_->deviceName.empty()) return state_->deviceName;
  if (!lastTargetName_.empty()) return lastTargetName_;
  return std::nullopt;
}

// --- start-up

void AppModel::start() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // A second call returns at once, so callbacks, timer and switches are set up only once.
  if (started_) return;
  started_ = true;

  // Local monitoring off.
  publish(Field::monitorAudio, monitorAudio_, false);
  // Local monitoring is switched off in the player and the monitor as well as in the published
  // flag, so all three agree at start.
  deps_.audioPlayer->setMonitoring(false);
  deps_.monitor->stop();
  publish(Field::monitorError, monitorError_, std::optional<std::string>());

  // The client: its callbacks, then discovery.
  installClientCallbacks();
  // The callbacks are installed before browsing starts, so the first discovery results already
  // reach the handlers.
  deps_.client->startBrowsing();

  // The one callback that arrives on the client's queue: it only hops to the main queue,
  // and never takes the model there (its last reference must not go on that queue).
  deps_.client->onDiagnostic = [weak = weak_from_this(), main = main_](const std::string& text) {
    postDiagnostic(weak, *main, text);
  };

  // Runs after browsing has started; when an override is found it connects directly without
  // waiting for discovery.
  applyHostOverride();

  // From here on the application's became-active reports restart discovery.
  becomeActiveObserved_ = true;

  // The watchdog.
  streamWatchdog_ =
      main_->schedule(dispatch::seconds(kWatchdogInterval), dispatch::seconds(kWatchdogInterval),
                      [weak = weak_from_this()] {
                        // The timer holds only a weak reference, so a tick after the model is gone
                        // does nothing. The first tick comes one interval after start, then one
                        // every interval.
                        if (auto self = weak.lock()) self->streamWatchdogTick();
                      });

  // The virtual camera.
  deps_.virtualCamera->connect();
  deps_.virtualCamera->upgradeExtensionIfNeeded();
  // Sets the camera source and microphone routing from whatever state start has reached, including
  // a connection opened by the host override.
  updateVirtualOutputs();

  // Read once here and used after the demo, demo-audio and monitor switches have been applied.
  const bool logFlag = exists(kLogFlag);

  const Defaults* defaults = environment_->defaults.get();
  auto defaultsBool = [defaults](const std::string& key) {
    // With no defaults store every key reads as false, and only the switch files can turn a
    // feature on.
    return defaults != nullptr && defaults->boolValue(key);
  };

  // The developer switches.
  if (defaultsBool("orvanta.demo") || exists("/tmp/orvanta-demo-on") ||
      exists("/Users/Shared/Orvanta/demo-on")) {
    // toggleDemo flips demoMode_ rather than setting it, and start reaches it only once.
    toggleDemo();
  }
  if (defaultsBool("orvanta.demoAudio") || exists("/tmp/orvanta-demoaudio-on") ||
      exists("/Users/Shared/Orvanta/demoaudio-on")) {
    setDemoAudio(true);
  }
  if (defaultsBool("orvanta.monitor") || exists("/tmp/orvanta-monitor-on") ||
      exists("/Users/Shared/Orvanta/monitor-on")) {
    setMonitorAudio(true);
  }

  // Install diagnostics are logged only when the log switch file exists.
  if (logFlag) cameraLog("start() 已执行：" + deps_.virtualCamera->installDiagnostics());

  // Unlike the other switches, activation checks only the /tmp file, not a shared-folder one.
  if (defaultsBool("orvanta.activateCamera") || exists("/tmp/orvanta-activate-on")) {
    deps_.virtualCamera->activate("start()");
  }

  // The consumer self-test.
  const bool selfTest = ConsumerSelfTest::isEnabled(*environment_);
  // The self-test state and both of its marker files are logged on every start, whether or not the
  // test runs.
  cameraLog(fmt::format("consumer 触发={} tmp标记={} shared标记={}", flag(selfTest),
                        flag(exists("/tmp/orvanta-consumer-test")),
                        flag(exists("/Users/Shared/Orvanta/consumer-test"))));
  // The self-test runs only when it is enabled and a factory was given; a factory that returns
  // null is tolerated.
  if (selfTest && deps_.makeConsumerSelfTest) {
    consumerSelfTest_ = deps_.makeConsumerSelfTest();
    if (consumerSelfTest_) consumerSelfTest_->start();
  }
}

// Each callback locks a weak reference and drops the event once the model is gone, so the client
// never keeps the model alive. The handlers assert the main queue, so these events are expected to
// arrive there.
void AppModel::installClientCallbacks() {
  StreamClient& client = *deps_.client;
  const std::weak_ptr<AppModel> weak = weak_from_this();
  client.onDeviceNames = [weak](const std::map<std::string, std::string>& names) {
    if (auto self = weak.lock()) self->handleDeviceNames(names);
  };
  client.onDevices = [weak](const std::map<std::string, net::Endpoint>& found) {
    if (auto self = weak.lock()) self->handleDevices(found);
  };
  client.onStatus = [weak](const UserText& status, bool connected) {
    // The client's status is localized here, so handleStatus receives display text.
    if (auto self = weak.lock()) self->handleStatus(localized(status), connected);
  };
  client.onAuthChallenge = [weak] {
    if (auto self = weak.lock()) self->handleAuthChallenge();
  };
  client.onAuthResult = [weak](bool accepted) {
    if (auto self = weak.lock()) self->handleAuthResult(accepted);
  };
  client.onState = [weak](const StreamState& state) {
    if (auto self = weak.lock()) self->handleState(state);
  };
  client.onLevel = [weak](float level, const std::vector<float>& bands) {
    if (auto self = weak.lock()) self->handleLevel(level, bands);
  };
  client.onVideoConfig = [weak](std::vector<std::uint8_t> payload) {
    if (auto self = weak.lock()) self->handleVideoConfig(payload);
  };
  client.onVideoFrame = [weak](std::vector<std::uint8_t> accessUnit, bool isKeyframe) {
    if (auto self = weak.lock()) self->handleVideoFrame(accessUnit, isKeyframe);
  };
  client.onAudioConfig = [weak](std::vector<std::uint8_t> payload) {
    if (auto self = weak.lock()) self->handleAudioConfig(payload);
  };
  client.onAudioFrame = [weak](std::vector<std::uint8_t> payload) {
    if (auto self = weak.lock()) self->handleAudioFrame(payload);
  };
}

// The host file wins over the defaults key. File text is trimmed, and text that is empty after
// trimming counts as no host. When a host is found the preview is flushed, the target name
// recorded, and the client connects on its default port.
void AppModel::applyHostOverride() {
  std::optional<std::string> host;
  // Another user's file in the shared folder must not send this user's app to their host.
  if (auto text = readUtf8SwitchFile(environment_->paths.resolve(kHostFile))) {
    std::string fromFile = trimmedText(*text);
    if (!fromFile.empty()) host = std::move(fromFile);
  }
  if (!host && environment_->defaults) {
    // The stored text goes on as it is; the client decides whether it can use it.
    if (auto stored = environment_->defaults->stringValue(std::string(kHostKey));
        stored && !stored->empty()) {
      host = std::move(stored);
    }
  }
  if (!host) return;
  cameraLog("直接连接主机 " + *host);
  deps_.videoView->flush();
  publish(Field::lastTargetName, lastTargetName_, *host);
  deps_.client->connect(*host, StreamClient::defaultPort);
  updateVirtualOutputs();
}

// --- the phone's callbacks

void AppModel::handleDeviceNames(const std::map<std::string, std::string>& names) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::deviceNames, deviceNames_, names);
}

void AppModel::handleDevices(const std::map<std::string, net::Endpoint>& found) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // std::map keeps devices ordered by key, so equal maps publish nothing even if discovery
  // reported them in a different order.
  publish(Field::devices, devices_, found);

  std::vector<std::string> names;
  names.reserve(found.size());
  // Names pass through displayName, so a key with no known name is logged as the key.
  for (const auto& [key, endpoint] : found) names.push_back(displayName(key));
  cameraLog("发现设备 " + listText(names));

  if (environment_->defaults && environment_->defaults->boolValue("orvanta.autoconnect") &&
      !didAutoConnect_ && !isConnected_ && !found.empty()) {
    // begin() of a std::map is the smallest key, so the chosen phone is the first key in sort
    // order, not the first one discovered.
    const net::Endpoint endpoint = found.begin()->second;
    didAutoConnect_ = true;
    cameraLog("autoconnect -> " + endpoint.description());
    connect(endpoint);
  }
}

void AppModel::handleStatus(const std::string& text, bool connected) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Both timestamps are reset on every status report. On connect, connectedAt_ starts the
  // watchdog's first-frame timer; on disconnect the phone's state is cleared, so displayState
  // falls back to nothing.
  publish(Field::isConnected, isConnected_, connected);
  if (connected) {
    lastVideoFrameAt_ = 0;
    connectedAt_ = now();
  } else {
    publish(Field::state, state_, std::optional<StreamState>());
    lastVideoFrameAt_ = 0;
    connectedAt_ = 0;
  }
  // In demo mode the status line keeps the demo texts.
  if (!demoMode_) publish(Field::status, status_, text);
  updateVirtualOutputs();
}

void AppModel::handleAuthChallenge() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::authTargetName, authTargetName_,
          lastTargetName_.empty() ? localized("auth.title") : lastTargetName_);
  publish(Field::authErrorMessage, authErrorMessage_, std::optional<std::string>());
  publish(Field::authPromptVisible, authPromptVisible_, true);
}

void AppModel::handleAuthResult(bool accepted) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // A rejected password leaves the prompt visible and only sets the error text, so the user can
  // try again.
  if (accepted) {
    publish(Field::authPromptVisible, authPromptVisible_, false);
    publish(Field::authErrorMessage, authErrorMessage_, std::optional<std::string>());
  } else {
    publish(Field::authErrorMessage, authErrorMessage_,
            std::optional<std::string>(localized("auth.error.wrong")));
  }
}

void AppModel::handleState(const StreamState& newState) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // The customization string is logged for the first state and whenever it changes, not for every
  // state update.
  if (!state_ || state_->avatarCustomization != newState.avatarCustomization) {
    log("捏脸状态更新：" + newState.avatarCustomization);
  }
  publish(Field::state, state_, std::optional<StreamState>(newState));
}

void AppModel::handleLevel(float level, const std::vector<float>& bands) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::audioLevel, audioLevel_, level);
  ++audioLevelMessages_;
  // The remainder test logs the first message and then every kLevelLogEvery-th one after it: were
  // it 50, messages 1, 51 and 101 would be logged.
  if (audioLevelMessages_ % kLevelLogEvery == 1) {
    log(fmt::format("音频频谱：消息 #{} 电平={:.2f} 频段数={}", audioLevelMessages_,
                    static_cast<double>(level), bands.size()));
  }
}

void AppModel::handleVideoConfig(std::span<const std::uint8_t> payload) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Only when setParameterSets reports true are the preview and the camera's decoder reset, so
  // later frames decode against the new parameter sets.
  if (parser_.setParameterSets(payload)) {
    deps_.videoView->flush();
    deps_.virtualCamera->resetDecoder();
  }
}

void AppModel::handleVideoFrame(std::span<const std::uint8_t> accessUnit, bool isKeyframe) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const double t = now();
  // The first frame of this connection.
  if (lastVideoFrameAt_ == 0) {
    cameraLog(
        fmt::format("收到首帧视频（{} 字节 关键帧={}）", accessUnit.size(), flag(isKeyframe)));
    // lastVideoFrameAt_ is zero only after handleStatus reset it, so the frame-rate window opens
    // at the first frame of each connection.
    fpsWindowStart_ = t;
    fpsWindowFrames_ = 0;
  }
  // Any message keeps the watchdog content; the frame rate counts only pictures: access units
  // that gave a sample. A peer sending messages with no picture in them shows no frame rate.
  lastVideoFrameAt_ = t;
  media::SampleBufferPtr sample = parser_.sampleBuffer(accessUnit, isKeyframe);
  if (sample) ++fpsWindowFrames_;
  // The frame rate on the status line.
  if (!demoMode_) {
    const double elapsed = t - fpsWindowStart_;
    if (elapsed >= kFrameRateWindow) {
      // The rate is the picture count over the real elapsed time, which can exceed the window: 45
      // pictures over 1.5 s give 30, shown after the connected text as "30 fps".
      const double fps = double(fpsWindowFrames_) / elapsed;
      publish(Field::status, status_,
              fmt::format("{} · {} fps", localized("mac.status.connected"), std::lround(fps)));
      fpsWindowStart_ = t;
      fpsWindowFrames_ = 0;
    }
  }
  // In demo mode the phone's frames are parsed and counted but neither shown nor fed.
  if (!sample) return;
  if (demoMode_) {
    // The camera's decoder never sees these frames, so the frames after them would decode
    // from stale references into smeared pictures: the camera waits for the next key frame.
    // (The preview was flushed when demo mode began and waits for one by itself.)
    cameraFeedGate_.noteDropped();
    return;
  }
  // The preview gets every sample; the virtual camera gets only what the gate admits after frames
  // were dropped.
  deps_.videoView->enqueue(sample);
  if (cameraFeedGate_.admit(*sample)) deps_.virtualCamera->feedEncoded(sample);
}

void AppModel::handleAudioConfig(std::span<const std::uint8_t> payload) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const std::optional<AudioConfig> config = AudioConfig::decode(payload);
  // On a decode failure the previous format is kept and only the payload size is logged.
  if (!config) {
    log(fmt::format("audioConfig 解析失败 payload={}B", payload.size()));
    return;
  }
  std::optional<audio::AudioFormat> format = PCM::makeFormat(*config);
  log(fmt::format("audioConfig 收到 rate={} ch={} bits={} float={} nonInterleaved={} format={}",
                  decimal(config->sampleRate), config->channels, config->bitsPerChannel,
                  flag(config->isFloat), flag(config->isNonInterleaved), flag(format.has_value())));
  // Stored even when makeFormat gives nothing, so an unusable config clears the earlier format and
  // later frames are no longer fed to the microphone.
  audioSourceFormat_ = std::move(format);
}

void AppModel::handleAudioFrame(std::span<const std::uint8_t> payload) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Counted before any check, so the watchdog's frame count includes frames that were not routed
  // or were blocked by the demo tone.
  ++audioFramesReceived_;
  if (!deps_.virtualMic->routing()) return;
  // The demo tone has the microphone to itself while it is on, as the demo picture has the
  // camera: mixing the two would garble both.
  if (demoAudio_) return;
  if (audioSourceFormat_) {
    deps_.virtualMic->feed(payload, *audioSourceFormat_);
  } else if (audioFramesReceived_ % kAudioFrameLogEvery == 1) {
    log(fmt::format("音频帧 #{} 但 audioSourceFormat 为空，无法写入虚拟麦克风",
                    audioFramesReceived_));
  }
}

void AppModel::handleDiagnostic(const std::string& text) {
  // Takes the same hop to the main queue as the client's diagnostic callback.
  postDiagnostic(weak_from_this(), *main_, text);
}

// Takes only a weak reference and the queue, so it can run on the client's queue without touching
// the model there; the text is copied into the posted task.
void AppModel::postDiagnostic(const std::weak_ptr<AppModel>& weak, dispatch::Queue& main,
                              const std::string& text) {
  main.async([weak, text] {
    if (auto self = weak.lock()) self->cameraLog(text);
  });
}

void AppModel::handleDemoSample(const media::SampleBufferPtr& sample) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  deps_.videoView->enqueue(sample);
  deps_.virtualCamera->feedPixels(sample);
}

void AppModel::handleToneChunk(std::span<const std::uint8_t> chunk, float level) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Demo mute only zeroes the shown level; the chunk itself still goes to the microphone whenever
  // routing is on.
  const float shown = demoMode_ && demoState_.muted ? 0.0f : level;
  publish(Field::audioLevel, audioLevel_, shown);
  if (deps_.virtualMic->routing()) {
    deps_.virtualMic->feed(chunk, VirtualMicRouter::routingFormat());
  }
}

// --- the watchdog, the virtual outputs and the app's activation

void AppModel::streamWatchdogTick() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // On every tick, whatever the connection.
  deps_.virtualCamera->healthCheck();
  cameraLog(fmt::format("音频 收到帧={} {} {}", audioFramesReceived_,
                        deps_.virtualMic->statusText(), deps_.videoView->statusText()));

  // Only a phone's own stream is watched.
  if (!isConnected_ || demoMode_) return;
  const double t = now();
  if (lastVideoFrameAt_ != 0) {
    // Once frames have arrived, a gap longer than kFrameGapTimeout since the last message forces a
    // reconnect and shows the stalled status.
    if (t - lastVideoFrameAt_ > kFrameGapTimeout) {
      log("watchdog: 超过 3 秒无视频帧，主动重连");
      publish(Field::status, status_, localized("mac.status.phone_stalled"));
      // The new attempt gets a full period before the next forced one.
      lastVideoFrameAt_ = t;
      deps_.client->reconnectNow();
    }
  } else {
    // A zero connectedAt_ means no connect time was recorded, so the first-frame timeout counts
    // from this tick instead.
    if (connectedAt_ == 0) connectedAt_ = t;
    if (t - connectedAt_ > kFirstFrameTimeout) {
      cameraLog("watchdog: 连接 5 秒无任何视频帧，强制重连");
      // Reset so the next forced reconnect waits a full kFirstFrameTimeout after this one.
      connectedAt_ = t;
      deps_.client->reconnectNow();
    }
  }
}

void AppModel::updateVirtualOutputs() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // The camera source is active in demo mode or while connected; the microphone is enabled while
  // connected or while the demo tone runs, in the same fixed routing format the tone and
  // setMicRouting use.
  deps_.virtualCamera->setSourceActive(demoMode_ || isConnected_);
  if (isConnected_ || demoAudio_) {
    deps_.virtualMic->autoEnable(VirtualMicRouter::routingFormat());
  } else {
    deps_.virtualMic->autoDisable();
  }
}

void AppModel::handleBecomeActive() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Activation reports before start are ignored, so discovery never begins before the callbacks
  // are installed.
  if (!becomeActiveObserved_) return;
  deps_.client->startBrowsing();
}

// --- the user's actions

void AppModel::setQuality(VideoQuality quality) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendQuality(quality);
    return;
  }
  StreamState demo = demoState_;
  demo.quality = quality.rawValue();
  publish(Field::demoState, demoState_, std::move(demo));
  // demoState_ is read after the publish, so the demo source gets the current aspect together with
  // the new quality.
  deps_.demo->configure(demoState_.aspectValue().rawValue(), quality.rawValue());
}

void AppModel::setAspect(StreamAspect aspect) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendAspect(aspect);
    return;
  }
  StreamState demo = demoState_;
  demo.aspect = aspect.rawValue();
  publish(Field::demoState, demoState_, std::move(demo));
  deps_.demo->configure(aspect.rawValue(), demoState_.qualityValue().rawValue());
}

void AppModel::setAudioQuality(AudioQuality quality) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendAudioQuality(quality);
    return;
  }
  StreamState demo = demoState_;
  demo.audioQuality = quality.rawValue();
  // In demo mode the audio quality changes only the shown state; nothing is sent or reconfigured.
  publish(Field::demoState, demoState_, std::move(demo));
}

void AppModel::setFaceBlur(bool on, BlurStrength strength) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendFaceBlur(on, strength);
    return;
  }
  StreamState demo = demoState_;
  demo.faceBlurOn = on;
  demo.blurStrength = std::string(strength.rawValue());
  publish(Field::demoState, demoState_, std::move(demo));
  deps_.demo->setFaceBlurOn(on);
  deps_.demo->setBlurStrength(strength);
}

void AppModel::setVoiceStyle(VoiceStyle style) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendVoiceStyle(style);
    return;
  }
  StreamState demo = demoState_;
  demo.voiceStyle = std::string(style.rawValue());
  publish(Field::demoState, demoState_, std::move(demo));
  deps_.tone->setStyle(style);
}

void AppModel::setAvatar(bool on, AvatarCharacter character) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    // The phone draws the avatar over its front camera only.
    if (on) {
      const std::optional<StreamState> shown = displayState();
      const std::optional<CameraInfo> camera =
          shown ? shown->selectedDevice() : std::optional<CameraInfo>();
      // Only a known non-front camera blocks the avatar; with no state or no selected device the
      // request goes through, and turning the avatar off is never blocked.
      if (camera && camera->position != "front") {
        publish(Field::effectMessage, effectMessage_,
                std::optional<std::string>(localized("avatar.error.rear_camera")));
        return;
      }
    }
    deps_.client->sendAvatar(on, character);
    return;
  }
  StreamState demo = demoState_;
  demo.avatarOn = on;
  demo.avatarCharacter = std::string(character.rawValue());
  publish(Field::demoState, demoState_, std::move(demo));
  deps_.demo->setAvatarOn(on);
  deps_.demo->setAvatarCharacter(character);
}

void AppModel::setMuted(bool muted) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendMuted(muted);
    return;
  }
  StreamState demo = demoState_;
  demo.muted = muted;
  publish(Field::demoState, demoState_, std::move(demo));
  if (!demoAudio_) publish(Field::audioLevel, audioLevel_, 0.0f);
}

void AppModel::switchCamera() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendCommand(MessageType::cmdSwitchCamera);
    return;
  }
  // Selects the first camera whose id differs from the selected one: with front selected the demo
  // switches to back, and back switches to front. With fewer than two cameras nothing changes.
  for (const CameraInfo& camera : demoState_.devices) {
    if (camera.id == demoState_.selectedDeviceID) continue;
    StreamState demo = demoState_;
    demo.selectedDeviceID = camera.id;
    publish(Field::demoState, demoState_, std::move(demo));
    return;
  }
}

void AppModel::selectDevice(const std::string& cameraID) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_) {
    deps_.client->sendSelectDevice(cameraID);
    return;
  }
  StreamState demo = demoState_;
  // The id is stored as given, without checking that the demo device list holds it.
  demo.selectedDeviceID = cameraID;
  publish(Field::demoState, demoState_, std::move(demo));
}

void AppModel::setDemoMirror(bool on) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Applies whether or not demo mode is on, changing the demo state and source directly.
  StreamState demo = demoState_;
  demo.mirrorOn = on;
  publish(Field::demoState, demoState_, std::move(demo));
  deps_.demo->setMirrorOn(on);
}

void AppModel::setDemoDevices(std::vector<CameraInfo> devices) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  StreamState demo = demoState_;
  // Only the list changes; the selected id is kept even if it is no longer in the list.
  demo.devices = std::move(devices);
  publish(Field::demoState, demoState_, std::move(demo));
}

void AppModel::enableDemoAvatarIfNeeded() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  if (!demoMode_ || demoState_.avatarOn) return;
  // Goes through setAvatar's demo branch, so the front-camera check does not apply.
  setAvatar(true, demoState_.avatarCharacterValue());
}

void AppModel::clearEffectMessage() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::effectMessage, effectMessage_, std::optional<std::string>());
}

AvatarCustomization AppModel::currentAvatarCustomization() const {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const std::optional<StreamState> shown = displayState();
  // Falls back from the decoded customization to the defaults for the shown character, and to the
  // male defaults when there is no state at all.
  if (!shown) return AvatarCustomization::defaults(AvatarCharacter::male);
  if (auto look = AvatarCustomization::decode(shown->avatarCustomization)) return *look;
  return AvatarCustomization::defaults(shown->avatarCharacterValue());
}

void AppModel::connect(const net::Endpoint& endpoint) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // The preview is flushed so frames from the previous peer are not shown. Only service endpoints
  // record a target name; other endpoints keep the earlier one.
  deps_.videoView->flush();
  if (const net::ServiceEndpoint* service = endpoint.asService()) {
    publish(Field::lastTargetName, lastTargetName_, service->name);
  }
  deps_.client->connect(endpoint);
  updateVirtualOutputs();
}

void AppModel::connectToAddress(const std::string& typed) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const std::optional<net::HostPortEndpoint> address =
      parseManualAddress(typed, StreamClient::defaultPort);
  deps_.videoView->flush();
  // The trimmed typed text becomes the target name even when parsing fails.
  publish(Field::lastTargetName, lastTargetName_, trimmedText(typed));
  // A malformed address goes the way of an empty one: the link reports it as invalid.
  if (address) {
    deps_.client->connect(address->host, address->port);
  } else {
    deps_.client->connect(std::string(), StreamClient::defaultPort);
  }
  updateVirtualOutputs();
}

void AppModel::setLastTargetName(std::string name) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::lastTargetName, lastTargetName_, std::move(name));
}

void AppModel::toggleConnection() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // When connected, playback and monitoring are torn down and the state is cleared at once rather
  // than waiting for the status callback. When disconnected, the first device in key order is
  // chosen, or a no-device status is shown.
  if (isConnected_) {
    deps_.client->disconnect();
    deps_.audioPlayer->stop();
    deps_.monitor->stop();
    publish(Field::monitorAudio, monitorAudio_, false);
    publish(Field::monitorError, monitorError_, std::optional<std::string>());
    publish(Field::state, state_, std::optional<StreamState>());
  } else if (devices_.empty()) {
    publish(Field::status, status_, localized("mac.status.no_device_found"));
  } else {
    const net::Endpoint endpoint = devices_.begin()->second;
    connect(endpoint);
  }
  updateVirtualOutputs();
}

void AppModel::submitPassword(const std::string& password) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // An empty password is ignored and the prompt stays as it is.
  if (password.empty()) return;
  publish(Field::authErrorMessage, authErrorMessage_, std::optional<std::string>());
  deps_.client->sendAuthResponse(password);
}

void AppModel::cancelAuth() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::authPromptVisible, authPromptVisible_, false);
  publish(Field::authErrorMessage, authErrorMessage_, std::optional<std::string>());
  // Stops the client and clears the phone's state, then updates the outputs from the current
  // flags.
  deps_.client->stop();
  publish(Field::state, state_, std::optional<StreamState>());
  updateVirtualOutputs();
}

void AppModel::toggleDemo() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Outputs are updated right after the flip, so the camera source follows the new mode.
  publish(Field::demoMode, demoMode_, !demoMode_);
  updateVirtualOutputs();

  if (demoMode_) {
    // Every earlier demo choice is forgotten.
    deps_.videoView->flush();
    publish(Field::demoState, demoState_, makeDemoState());
    DemoSource& demo = *deps_.demo;
    demo.setFaceBlurOn(demoState_.faceBlurOn);
    demo.setBlurStrength(demoState_.blurStrengthValue());
    demo.setAvatarOn(demoState_.avatarOn);
    demo.setAvatarCharacter(demoState_.avatarCharacterValue());
    demo.setMirrorOn(demoState_.mirrorOn);
    demo.configure(demoState_.aspectValue().rawValue(), demoState_.qualityValue().rawValue());
    demo.setOnSample([weak = weak_from_this()](media::SampleBufferPtr sample) {
      if (auto self = weak.lock()) self->handleDemoSample(sample);
    });
    demo.start();
    deps_.virtualCamera->connect();
    // The level is zeroed and the demo status shown; handleStatus keeps this status line while
    // demo mode lasts.
    publish(Field::audioLevel, audioLevel_, 0.0f);
    publish(Field::status, status_, localized("mac.status.demo"));
    return;
  }

  // Leaving demo mode.
  DemoSource& demo = *deps_.demo;
  // Leaving stops the source and turns its effects off. demoState_ stays as it was, but
  // displayState ignores it and the next entry rebuilds it.
  demo.stop();
  demo.setFaceBlurOn(false);
  demo.setAvatarOn(false);
  demo.setMirrorOn(false);
  // With the demo tone still running, its level keeps being published, so it is not zeroed here.
  if (!demoAudio_) publish(Field::audioLevel, audioLevel_, 0.0f);
  publish(Field::status, status_,
          localized(isConnected_ ? "mac.status.connected" : "mac.status.demo_stopped"));
}

void AppModel::startTone() {
  // Each chunk reaches handleToneChunk only while the model is still alive.
  deps_.tone->start([weak = weak_from_this()](const std::vector<std::uint8_t>& chunk, float level) {
    if (auto self = weak.lock()) self->handleToneChunk(chunk, level);
  });
}

void AppModel::setDemoAudio(bool on) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  publish(Field::demoAudio, demoAudio_, on);
  if (on) {
    // Turning the tone on enables microphone routing at once, without waiting for
    // updateVirtualOutputs.
    deps_.virtualMic->autoEnable(VirtualMicRouter::routingFormat());
    startTone();
    return;
  }
  // Routing is left as it is; the next updateVirtualOutputs decides.
  deps_.tone->stop();
  publish(Field::audioLevel, audioLevel_, 0.0f);
}

void AppModel::setMonitorAudio(bool on) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Asking for the state already in effect does nothing, so repeated calls do not restart the
  // read-back.
  if (on == monitorAudio_) return;
  if (!on) {
    publish(Field::monitorAudio, monitorAudio_, false);
    publish(Field::monitorError, monitorError_, std::optional<std::string>());
    deps_.audioPlayer->setMonitoring(false);
    deps_.monitor->stop();
    log("本地监听关");
    return;
  }
  // The read-back runs on an audio thread. It holds the player, not the model: the model's
  // last reference must never go on that thread (its destructor stops this very read-back).
  // The player is the only thing it touches, and it goes with the model.
  std::weak_ptr<AudioPlayer> player = deps_.audioPlayer;
  const std::optional<VirtualMicMonitor::Failure> failure = deps_.monitor->start(
      [player](const std::shared_ptr<audio::PCMBuffer>& buffer) {
        if (auto p = player.lock()) p->schedule(buffer);
      },
      // The default output came to feed the microphone: monitoring goes off as if it had been
      // refused at the start.
      [weak = weak_from_this()](const VirtualMicMonitor::Failure& reason) {
        if (auto self = weak.lock()) self->monitorStopped(reason);
      });
  // A refused start is undone in the monitor and the player, and its description is published as
  // the monitor error.
  if (failure) {
    deps_.monitor->stop();
    deps_.audioPlayer->setMonitoring(false);
    publish(Field::monitorAudio, monitorAudio_, false);
    const std::string description = failure->description();
    publish(Field::monitorError, monitorError_, std::optional<std::string>(description));
    log("本地监听启动失败：" + description);
    return;
  }
  // The player takes the read-back format, when one is known, before monitoring is switched on.
  if (auto format = deps_.monitor->readbackFormat()) deps_.audioPlayer->configure(*format);
  deps_.audioPlayer->setMonitoring(true);
  publish(Field::monitorAudio, monitorAudio_, true);
  publish(Field::monitorError, monitorError_, std::optional<std::string>());
  log("本地监听开：设备回读（监听第三方软件拿到的那一侧）");
}

void AppModel::monitorStopped(const VirtualMicMonitor::Failure& reason) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // A stop report that arrives after monitoring was already turned off is ignored, so it does not
  // overwrite a cleared error.
  if (!monitorAudio_) return;
  deps_.audioPlayer->setMonitoring(false);
  publish(Field::monitorAudio, monitorAudio_, false);
  const std::string description = reason.description();
  publish(Field::monitorError, monitorError_, std::optional<std::string>(description));
  log("本地监听已停止：" + description);
}

void AppModel::toggleMirror() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  const std::optional<StreamState> shown = displayState();
  // With no shown state the mirror counts as off, so the call asks for mirroring on.
  const bool mirrored = shown && shown->mirrorOn;
  if (demoMode_) {
    setDemoMirror(!mirrored);
  } else {
    deps_.client->sendMirror(!mirrored);
  }
}

void AppModel::setAvatarCustomization(const AvatarCustomization& look) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // There is no demo branch: this goes to the client even in demo mode.
  if (deps_.client) deps_.client->sendAvatarCustomization(look);
}

// --- the virtual camera and microphone

void AppModel::activateVirtualCamera(std::string_view reason) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  deps_.virtualCamera->activate(reason);
}

void AppModel::setVirtualCameraStreamEnabled(bool enabled) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  deps_.virtualCamera->setStreamEnabled(enabled);
}

void AppModel::installVirtualCameraToApplications() {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  deps_.virtualCamera->installToApplications();
}

void AppModel::setMicRouting(bool on) {
  ORVANTA_DCHECK_ON_QUEUE(main_);
  // Routing uses the same fixed format as the automatic enable and the demo tone chunks.
  deps_.virtualMic->setRouting(on, VirtualMicRouter::routingFormat());
}

}  // namespace orvanta
