// The app's side of the virtual camera.
//
// The camera extension publishes one device with a source stream that other programs read and
// a sink stream that the app writes into. The manager finds that device by its fixed identifier,
// copies the sink stream's buffer queue and starts the stream; keeps the connection healthy
// (a 2-second retry while the device is missing, a health check that notices a vanished or
// replaced device); hands the phone's compressed video to its decoder and demo pictures straight
// to the sink; and feeds black pictures while the sink is open but nothing should be shown. It
// also activates and upgrades the extension through the system-extension manager, and offers
// the installation checks the window shows.
//
// The app's composition root owns the one manager and hands it to whoever needs it; it is called
// on the main queue. Its decoder and the black-frame
// timer run on the decode queue "orvanta.virtualcam.decode"; the health check's copy of the
// extension's log runs on "orvanta.virtualcam.extlog".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/camera/camera_device_system.h"
#include "media/camera/install_platform.h"
#include "media/video/key_frame_gate.h"
#include "media/video/video_decoder.h"
#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/media/core_media.h"
#include "platform/sysext/system_extension.h"
#include "platform/workspace/workspace.h"
#include "support/observer_list.h"

namespace orvanta {

class VirtualCameraManager : public sysext::RequestDelegate,
                             public sysext::ExtensionObserver,
                             public std::enable_shared_from_this<VirtualCameraManager> {
 public:
  // The identifier the extension creates its device with.
  static constexpr const char* kDeviceUID = "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE";
  static constexpr const char* kExtensionIdentifier = "com.velmodine.orvanta.cameraextension";
  static constexpr const char* kStreamEnabledKey = "orvanta.streamEnabled";
  static constexpr const char* kActivatedBuildKey = "orvanta.activatedExtensionBuild";
  static constexpr const char* kAppName = "Orvanta.app";
  static constexpr int kMaxConnectRetries = 60;
  static constexpr double kConnectRetryInterval = 2.0;
  static constexpr double kBlackFrameInterval = 1.0 / 15.0;
  static constexpr int kBlackWidth = 1280;
  static constexpr int kBlackHeight = 720;
  static constexpr std::size_t kBlackBufferCount = 4;
  // Age of a connected sink before the upgrade check compares builds, and the wait for the
  // upgraded extension's device before the app relaunches.
  static constexpr double kUpgradeDelay = 5.0;

  // The extension's activation state, as the window shows it.
  class Status {
   public:
    enum class Kind { failed, idle, activating, active };
    static Status failed(std::string message) { return Status(Kind::failed, std::move(message)); }
    static Status idle() { return Status(Kind::idle, {}); }
    static Status activating() { return Status(Kind::activating, {}); }
    static Status active() { return Status(Kind::active, {}); }
    Kind kind() const { return kind_; }
    // The failure's text; empty for the other cases.
    const std::string& message() const { return message_; }
    friend bool operator==(const Status&, const Status&) = default;

   private:
    Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  struct Dependencies {
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    std::shared_ptr<CameraDeviceSystem> devices;
    std::shared_ptr<sysext::SystemExtensionManager> extensions;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Defaults> defaults;
    // The monotonic clock of the connection times; null: the dispatcher's. Must outlive the
    // manager.
    const dispatch::Clock* clock = nullptr;
    std::shared_ptr<const Bundle> bundle;
    std::shared_ptr<const InstallPlatform> installPlatform;
    media::VideoDecompressorFactory decompressorFactory = media::makeVideoDecompressor;
    // The camera writer of diag.log; null: CameraLog::log.
    std::function<void(std::string_view)> log;
    // Quits the app; null: the process exits with status 0.
    std::function<void()> terminate;
  };

  static std::shared_ptr<VirtualCameraManager> make(Dependencies dependencies);
  ~VirtualCameraManager() override;
  VirtualCameraManager(const VirtualCameraManager&) = delete;
  VirtualCameraManager& operator=(const VirtualCameraManager&) = delete;

  // --- state the window shows (main queue)
  const Status& status() const { return status_; }
  const std::optional<std::string>& copyMessage() const { return copyMessage_; }
  bool streamEnabled() const { return streamEnabled_; }
  // Stores the switch under "orvanta.streamEnabled" and re-evaluates the black feed; the same
  // value again does neither.
  void setStreamEnabled(bool enabled);

  using ObserverId = std::uint64_t;
  // Called on the main queue after status, copyMessage or streamEnabled changed.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  // --- connection and feeding (main queue)
  void connect();
  void healthCheck();
  void resetSink(std::string_view reason);
  void feedEncoded(const media::SampleBufferPtr& sample);
  void feedPixels(const media::SampleBufferPtr& sample);
  void setSourceActive(bool active);
  void resetDecoder();
  void updateBlackFeed();

  // --- activation and upgrade (main queue)
  void activate(std::string_view reason);
  void upgradeExtensionIfNeeded();
  void relaunchAfterStalledUpgrade();
  bool isInApplications() const;
  bool hasInstallEntitlement() const;
  void installToApplications();
  std::string installDiagnostics() const;
  // The app's own build ("CFBundleVersion"), "0" when it has none.
  std::string appBuild() const;

  // The camera writer of diag.log.
  void log(std::string_view message) const;
  // Where diag.log lives, and the extension's ext.log when it exists (CameraLog).
  static std::filesystem::path diagLogURL();
  static std::optional<std::filesystem::path> extensionLogURL();

  // --- the system-extension request's delegate (on the main queue)
  sysext::ReplacementAction actionForReplacingExtension(
      const sysext::Request& request, const sysext::ExtensionProperties& existing,
      const sysext::ExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const sysext::Request& request) override;
  void didFinishWithResult(const sysext::Request& request, sysext::RequestResult result) override;
  void didFailWithError(const sysext::Request& request, const sysext::RequestError& error) override;

  // --- what the system says about the extension after its request (on the main queue): while
  // it is started again the card shows it being activated, and once starts keep failing, why.
  void extensionStopped(const std::string& identifier, const sysext::RequestError& why,
                        int failures, dispatch::Duration retryIn) override;
  void extensionRestarted(const std::string& identifier) override;

  // --- inspection, for the window's diagnostics and the tests (main queue)
  std::optional<cmio::ObjectID> deviceId() const { return deviceId_; }
  std::optional<cmio::ObjectID> sinkStreamId() const { return sinkStreamId_; }
  const std::shared_ptr<media::SinkQueue>& sinkQueue() const { return sinkQueue_; }
  int connectRetries() const { return connectRetries_; }
  bool isRetryTimerRunning() const { return connectRetryTimer_ != nullptr; }
  bool isBlackFeedRunning() const { return blackFeedTimer_ != nullptr; }
  const std::vector<media::PixelBufferPtr>& blackBuffers() const { return blackBuffers_; }
  bool sourceActive() const { return sourceActive_; }
  bool requestInFlight() const { return requestInFlight_; }
  bool upgradeRequested() const { return upgradeRequested_; }
  double upgradeFinishedAt() const { return upgradeFinishedAt_; }
  const std::shared_ptr<VideoDecoder>& decoder() const { return decoder_; }

 private:
  explicit VirtualCameraManager(Dependencies dependencies);

  double now() const;
  std::vector<cmio::ObjectID> deviceIDs();
  std::optional<cmio::ObjectID> findDeviceID(const std::vector<cmio::ObjectID>& devices);
  void connectFailed();
  void retryConnectTick();
  void stopRetryTimer();
  void copyExtensionLog();
  void setStatus(Status status);
  // The failure's text for the window: the system's, or, when the extension's process ended and
  // wrote down why in its ext.log, that reason.
  std::string failureText(const sysext::RequestError& error) const;
  void setCopyMessage(std::optional<std::string> message);
  void notifyObservers();
  std::filesystem::path extensionFolder() const;

  Dependencies deps_;
  const dispatch::Clock& clock_;
  dispatch::QueuePtr main_;
  // Where the health check copies the extension's log, and whether a copy is under way.
  dispatch::QueuePtr extensionLogQueue_;
  std::shared_ptr<std::atomic<bool>> extensionLogCopying_ = std::make_shared<std::atomic<bool>>();

  Status status_ = Status::idle();
  std::optional<std::string> copyMessage_;
  bool streamEnabled_ = true;
  bool requestInFlight_ = false;
  bool upgradeRequested_ = false;
  std::optional<cmio::ObjectID> deviceId_;
  std::optional<cmio::ObjectID> sinkStreamId_;
  std::shared_ptr<media::SinkQueue> sinkQueue_;
  double sinkConnectedAt_ = 0;
  std::shared_ptr<VideoDecoder> decoder_;
  std::shared_ptr<dispatch::Timer> blackFeedTimer_;
  std::vector<media::PixelBufferPtr> blackBuffers_;
  // The rotation position among the black buffers; read and written on the decode queue only
  // (the timers hold it, so it carries over from one timer to the next).
  std::shared_ptr<std::size_t> blackBufferIndex_ = std::make_shared<std::size_t>(0);
  bool sourceActive_ = true;
  std::shared_ptr<dispatch::Timer> connectRetryTimer_;
  int connectRetries_ = 0;
  double upgradeFinishedAt_ = 0;
  // Drops the phone's samples that depend on one the feed gate turned away, until the next key
  // frame.
  KeyFrameGate feedGate_;

  ObserverList<void()> observers_;
};

}  // namespace orvanta
