// The app's one model object: it owns every engine for the life of the process, starts them in a
// fixed order, keeps the state the main window shows, and is the one place where the phone's
// callbacks, the user's actions and the stream watchdog meet.
//
// Plain C++: the window observes it and calls it, but nothing here knows the toolkit. Every
// engine comes in through Dependencies; the app's composition root (app_root.h) gives the real
// ones and tests give the same engines over fakes.
//
// Confined to the main queue: make, start, every handler and every action run there, and the
// published fields are read there; every entry point checks it (ORVANTA_DCHECK_ON_QUEUE). Two
// inputs are the exception and hop or stay aside on their own: the client's diagnostic lines
// (its queue) and the monitor's read-back (an audio thread). The engines and the main queue the
// model was given can be asked for from anywhere: they never change.
// Every callback, observer and timer the model installs holds it weakly and does nothing once it
// is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/extension_settings.h"
#include "link/avatar.h"
#include "link/options.h"
#include "link/stream_client.h"
#include "link/stream_state.h"
#include "media/audio/virtual_mic_router.h"
#include "media/camera/consumer_self_test.h"
#include "media/camera/virtual_camera_manager.h"
#include "media/demo/demo_source.h"
#include "media/demo/demo_tone.h"
#include "media/monitor/audio_player.h"
#include "media/monitor/driver_check.h"
#include "media/monitor/virtual_mic_monitor.h"
#include "media/video/h264_annexb_parser.h"
#include "media/video/key_frame_gate.h"
#include "media/video/video_preview.h"
#include "platform/audio/audio_format.h"
#include "platform/dispatch.h"
#include "platform/dispatch_check.h"
#include "platform/environment.h"
#include "platform/net/endpoint.h"
#include "support/observer_list.h"

namespace orvanta {

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // The fields the window redraws from; each change of one is announced with its name.
  enum class Field {
    status,
    effectMessage,
    devices,
    isConnected,
    state,
    demoMode,
    demoAudio,
    monitorAudio,
    monitorError,
    demoState,
    audioLevel,
    lastTargetName,
    authPromptVisible,
    authErrorMessage,
    authTargetName,
    deviceNames,
  };

  // The stream watchdog's period, and how long a connection may go without video: before its
  // first frame, and between frames.
  static constexpr double kWatchdogInterval = 2.0;
  static constexpr double kFirstFrameTimeout = 5.0;
  static constexpr double kFrameGapTimeout = 3.0;
  // Shortest frame-rate window, in seconds.
  static constexpr double kFrameRateWindow = 1.0;
  // Rate limits of the level and audio-chunk log lines: the 1st, then every Nth.
  static constexpr std::int64_t kLevelLogEvery = 80;
  static constexpr std::int64_t kAudioFrameLogEvery = 100;

  struct Dependencies {
    // The main queue (announcements, hops, the watchdog timer).
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    // The monotonic clock of the frame and connection times; null: the dispatcher's. Must
    // outlive the model. Its readings are never 0 once running, so 0 can mean "none yet".
    const dispatch::Clock* clock = nullptr;
    // User defaults and file places of the host override and the developer switches; null:
    // environment() as it is when the model is made.
    std::shared_ptr<const Environment> environment;

    std::shared_ptr<StreamClient> client;
    std::shared_ptr<VideoPreview> videoView;
    std::shared_ptr<VirtualCameraManager> virtualCamera;
    // The composition root's router; must outlive the model.
    VirtualMicRouter* virtualMic = nullptr;
    std::shared_ptr<AudioPlayer> audioPlayer;
    std::shared_ptr<VirtualMicMonitor> monitor;
    std::shared_ptr<DemoSource> demo;
    std::shared_ptr<DemoTone> tone;
    // Makes the consumer self-test when its switch is on at start; null: none is made.
    std::function<std::shared_ptr<ConsumerSelfTest>()> makeConsumerSelfTest;
    // The general writer of diag.log; null: DiagLog::log. The camera writer is the camera
    // manager's log.
    std::function<void(std::string_view)> log;
    // The microphone driver's versions and installer, and what stands for the camera
    // extension's settings: for the window's virtual-devices section.
    std::shared_ptr<DriverCheck> driverCheck;
    std::shared_ptr<const ExtensionSettings> extensionSettings;
  };

  // Creates the model and sets every field to its initial value; nothing is started.
  static std::shared_ptr<AppModel> make(Dependencies dependencies);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // --- start-up
  // Runs the start-up sequence once per model; later calls return at once.
  void start();
  // A fresh demo state: the two demo cameras with names in the current language, the front one
  // selected, 1080p at 4:3, every effect off.
  static StreamState makeDemoState();

  // --- observing (main queue)
  using ObserverId = std::uint64_t;
  // Called on the main queue, after the change, once per change of a published field; never
  // from inside one of the model's operations.
  ObserverId addObserver(std::function<void(Field)> observer);
  void removeObserver(ObserverId id);

  // --- published fields
  const std::string& status() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return status_;
  }
  const std::optional<std::string>& effectMessage() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return effectMessage_;
  }
  const std::map<std::string, net::Endpoint>& devices() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return devices_;
  }
  bool isConnected() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return isConnected_;
  }
  const std::optional<StreamState>& state() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return state_;
  }
  bool demoMode() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return demoMode_;
  }
  bool demoAudio() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return demoAudio_;
  }
  bool monitorAudio() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return monitorAudio_;
  }
  const std::optional<std::string>& monitorError() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return monitorError_;
  }
  const StreamState& demoState() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return demoState_;
  }
  float audioLevel() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return audioLevel_;
  }
  const std::string& lastTargetName() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return lastTargetName_;
  }
  bool authPromptVisible() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return authPromptVisible_;
  }
  const std::optional<std::string>& authErrorMessage() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return authErrorMessage_;
  }
  const std::string& authTargetName() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return authTargetName_;
  }
  const std::map<std::string, std::string>& deviceNames() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return deviceNames_;
  }

  // --- derived values
  // The demo state in demo mode, else the phone's state.
  std::optional<StreamState> displayState() const;
  // The found phone's display name, else the key itself.
  std::string displayName(const std::string& key) const;
  // While connected: the phone's device name, else the last target's name; else nothing.
  std::optional<std::string> connectedTitle() const;

  // --- the engines and the inner fields, for the window and for tests
  const std::shared_ptr<StreamClient>& client() const { return deps_.client; }
  // The queue the model lives on; the window's timers (the avatar preview's ticks) run there.
  const dispatch::QueuePtr& mainQueue() const { return main_; }
  const std::shared_ptr<VideoPreview>& videoView() const { return deps_.videoView; }
  const std::shared_ptr<VirtualCameraManager>& virtualCamera() const { return deps_.virtualCamera; }
  VirtualMicRouter& virtualMic() const { return *deps_.virtualMic; }
  const std::shared_ptr<AudioPlayer>& audioPlayer() const { return deps_.audioPlayer; }
  const std::shared_ptr<VirtualMicMonitor>& monitor() const { return deps_.monitor; }
  const std::shared_ptr<DemoSource>& demo() const { return deps_.demo; }
  const std::shared_ptr<DemoTone>& tone() const { return deps_.tone; }
  const std::shared_ptr<DriverCheck>& driverCheck() const { return deps_.driverCheck; }
  const std::shared_ptr<const ExtensionSettings>& extensionSettings() const {
    return deps_.extensionSettings;
  }
  const std::optional<audio::AudioFormat>& audioSourceFormat() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return audioSourceFormat_;
  }
  bool started() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return started_;
  }
  double lastVideoFrameAt() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return lastVideoFrameAt_;
  }
  double fpsWindowStart() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return fpsWindowStart_;
  }
  std::int64_t fpsWindowFrames() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return fpsWindowFrames_;
  }
  double connectedAt() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return connectedAt_;
  }
  std::int64_t audioFramesReceived() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return audioFramesReceived_;
  }
  bool didAutoConnect() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return didAutoConnect_;
  }
  bool isWatchdogRunning() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return streamWatchdog_ && !streamWatchdog_->isCancelled();
  }
  const std::shared_ptr<ConsumerSelfTest>& consumerSelfTest() const {
    ORVANTA_DCHECK_ON_QUEUE(main_);
    return consumerSelfTest_;
  }

  // --- the phone's callbacks and the demo sinks (main queue unless said)
  void handleDeviceNames(const std::map<std::string, std::string>& names);
  void handleDevices(const std::map<std::string, net::Endpoint>& found);
  void handleStatus(const std::string& text, bool connected);
  void handleAuthChallenge();
  void handleAuthResult(bool accepted);
  void handleState(const StreamState& newState);
  void handleLevel(float level, const std::vector<float>& bands);
  void handleVideoConfig(std::span<const std::uint8_t> payload);
  void handleVideoFrame(std::span<const std::uint8_t> accessUnit, bool isKeyframe);
  void handleAudioConfig(std::span<const std::uint8_t> payload);
  void handleAudioFrame(std::span<const std::uint8_t> payload);
  // Any thread: the line reaches the camera log through the main queue.
  void handleDiagnostic(const std::string& text);
  void handleDemoSample(const media::SampleBufferPtr& sample);
  void handleToneChunk(std::span<const std::uint8_t> chunk, float level);

  // --- the watchdog, the virtual outputs and the app's activation
  void streamWatchdogTick();
  void updateVirtualOutputs();
  // The application became active: discovery restarts. Does nothing before start has reached
  // the step that begins listening for it.
  void handleBecomeActive();

  // --- the user's actions (main queue)
  void setQuality(VideoQuality quality);
  void setAspect(StreamAspect aspect);
  void setAudioQuality(AudioQuality quality);
  void setFaceBlur(bool on, BlurStrength strength);
  void setVoiceStyle(VoiceStyle style);
  void setAvatar(bool on, AvatarCharacter character);
  void setMuted(bool muted);
  void switchCamera();
  void selectDevice(const std::string& cameraID);
  void enableDemoAvatarIfNeeded();
  // The effect alert was dismissed: effectMessage goes back to nothing.
  void clearEffectMessage();
  AvatarCustomization currentAvatarCustomization() const;
  void connect(const net::Endpoint& endpoint);
  // Connects to an address typed by hand: trimmed, "host", "host:port" or "[v6]:port" (the port
  // defaults to the phone's). The trimmed text names the target until the phone names itself;
  // anything malformed goes the way of an empty address, which the link reports as invalid.
  void connectToAddress(const std::string& typed);
  // The name the link is known by until the phone names itself (a typed address).
  void setLastTargetName(std::string name);
  void toggleConnection();
  void submitPassword(const std::string& password);
  void cancelAuth();
  void toggleDemo();
  void setDemoAudio(bool on);
  void setMonitorAudio(bool on);
  // The mirror button: in demo mode the demo state and picture mirror at once; with a phone the
  // command goes out and the shown state follows the phone's next one.
  void toggleMirror();
  // A part of the avatar's look picked by hand goes to the phone, which answers with its state.
  void setAvatarCustomization(const AvatarCustomization& look);

  // --- the user's actions on the virtual camera and microphone (main queue)
  // Asks the system to activate the camera extension; `reason` names the asker in the log.
  void activateVirtualCamera(std::string_view reason);
  // The camera's stream switch (the camera manager's "orvanta.streamEnabled").
  void setVirtualCameraStreamEnabled(bool enabled);
  // Copies the app into the applications folder, which the extension's activation needs.
  void installVirtualCameraToApplications();
  // The microphone switch: the phone's sound reaches the virtual microphone, or stops reaching it.
  void setMicRouting(bool on);

  // --- the window's own edits of the demo state (main queue)
  // The mirror button in demo mode: the demo state and the demo picture mirror at once.
  void setDemoMirror(bool on);
  // The demo cameras, renamed in the language now in effect; the rest of the demo state stays.
  void setDemoDevices(std::vector<CameraInfo> devices);

 private:
  explicit AppModel(Dependencies dependencies);

  double now() const;
  bool exists(std::string_view literalPath) const;
  void log(std::string_view message) const;
  void cameraLog(std::string_view message) const;

  // Writes `text` to the camera log on the main queue, if the model is still there then.
  static void postDiagnostic(const std::weak_ptr<AppModel>& weak, dispatch::Queue& main,
                             const std::string& text);
  void installClientCallbacks();
  void applyHostOverride();
  void startTone();
  // The monitor stopped its read-back by itself.
  void monitorStopped(const VirtualMicMonitor::Failure& reason);

  // Assigns a published field and announces it when the value changed.
  template <class T>
  void publish(Field field, T& member, std::type_identity_t<T> value);
  void announce(Field field);

  Dependencies deps_;
  const dispatch::Clock& clock_;
  const dispatch::QueuePtr main_;
  const std::shared_ptr<const Environment> environment_;

  // Published.
  std::string status_;
  std::optional<std::string> effectMessage_;
  std::map<std::string, net::Endpoint> devices_;
  bool isConnected_ = false;
  std::optional<StreamState> state_;
  bool demoMode_ = false;
  bool demoAudio_ = false;
  bool monitorAudio_ = false;
  std::optional<std::string> monitorError_;
  StreamState demoState_;
  float audioLevel_ = 0;
  std::string lastTargetName_;
  bool authPromptVisible_ = false;
  std::optional<std::string> authErrorMessage_;
  std::string authTargetName_;
  std::map<std::string, std::string> deviceNames_;

  // Inner.
  std::optional<audio::AudioFormat> audioSourceFormat_;
  H264AnnexBParser parser_;
  // Holds the camera's feed back until a key frame after phone frames it did not get.
  KeyFrameGate cameraFeedGate_;
  bool started_ = false;
  std::int64_t audioLevelMessages_ = 0;
  bool becomeActiveObserved_ = false;
  double lastVideoFrameAt_ = 0;
  double fpsWindowStart_ = 0;
  std::int64_t fpsWindowFrames_ = 0;
  double connectedAt_ = 0;
  std::int64_t audioFramesReceived_ = 0;
  bool didAutoConnect_ = false;
  std::shared_ptr<dispatch::Timer> streamWatchdog_;
  std::shared_ptr<ConsumerSelfTest> consumerSelfTest_;

  ObserverList<void(Field)> observers_;
};

}  // namespace orvanta
