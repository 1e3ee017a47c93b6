// The app's composition root: the one place that builds the app's engines, joins them into the
// AppModel and owns the camera manager and microphone router it hands to them. The real
// backends of this machine (TCP, Avahi, PulseAudio, the camera registry, the extension
// stand-in, the desktop's workspace) are named only in AppBackends::system; tests build the same
// app over fakes by handing in other backends.
//
// The root takes the dispatcher whose main queue the model lives on (the window gives its own).
// It starts nothing: the window calls AppModel::start when it is shown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_model.h"
#include "app/quit_signals.h"
#include "media/camera/camera_device_system.h"
#include "media/camera/install_platform.h"
#include "platform/audio/audio_system.h"
#include "platform/dispatch.h"
#include "platform/environment.h"
#include "platform/h264/h264_decompressor.h"
#include "platform/http/http_client.h"
#include "platform/net/connection.h"
#include "platform/net/service_discovery.h"
#include "platform/pipewire/camera_nodes.h"
#include "platform/playback/playback_stream.h"
#include "platform/sysext/system_extension.h"
#include "platform/workspace/workspace.h"

namespace orvanta {

// What the app's engines stand on.
struct AppBackends {
  net::ConnectionFactory connections;
  net::ServiceBrowserFactory browsers;
  std::shared_ptr<audio::AudioSystem> audio;
  std::shared_ptr<audio::PlaybackStream> playback;
  std::shared_ptr<CameraDeviceSystem> cameras;
  // The desktop's PipeWire cameras, which the consumer self-test reads where a daemon answers;
  // null: it reads only `cameras`.
  std::shared_ptr<pipewire::CameraNodes> cameraNodes;
  std::shared_ptr<sysext::SystemExtensionManager> extensions;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<const InstallPlatform> installPlatform;
  // The driver check's fetches of the latest driver version; null: HTTPS on the dispatcher.
  std::shared_ptr<net::HttpClient> http;
  // The web site the driver check asks for the latest version; none: the app bundle's setting
  // (an empty text: no site, nothing is fetched).
  std::optional<std::string> driverSite;
  // The folder the camera extension is installed in (opened in place of the system's
  // extension settings); empty: none.
  std::filesystem::path extensionFolder;
  // The H.264 decompressors of the virtual camera's decoder, whose pictures the preview shows
  // too; null: the platform's.
  media::VideoDecompressorFactory decompressors;
  // The general and the camera writer of diag.log; null: DiagLog::log and CameraLog::log.
  std::function<void(std::string_view)> generalLog;
  std::function<void(std::string_view)> cameraLog;
  // The router's wait for a device's new sample rate to settle; null: a plain sleep.
  std::function<void(std::chrono::microseconds)> pause;

  // The backends of a real run: TCP connections whose services Avahi resolves, Avahi browsing,
  // the session's PulseAudio server (an audio system without devices when there is none), its
  // default output for monitoring, this user's camera registry and the session's PipeWire
  // cameras, the extension stand-in and its install folder, the desktop's workspace, Linux's
  // installation answers and HTTPS.
  static AppBackends system(const Environment& environment,
                            std::shared_ptr<dispatch::Dispatcher> dispatcher);
};

class AppRoot : public std::enable_shared_from_this<AppRoot> {
 public:
  struct Options {
    // The model's main queue and every engine's queues.
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    // Null: environment().
    std::shared_ptr<const Environment> environment;
    // Ends the process once quit has given the system back what the app took; null: exit with
    // status 0.
    std::function<void()> terminate;
  };

  // Builds every engine over `backends`, the camera manager and router among them, and the model
  // over them. Call on the main queue.
  static std::shared_ptr<AppRoot> build(Options options, AppBackends backends);
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  const std::shared_ptr<AppModel>& model() const { return model_; }
  const std::shared_ptr<VirtualCameraManager>& camera() const { return camera_; }
  const std::shared_ptr<VirtualMicRouter>& router() const { return router_; }

  // The app is quitting: the router stops and gives the default input back. Main queue; more
  // calls do nothing more.
  void shutdown();
  // shutdown, then the process ends. Main queue.
  void quit();
  // From now on SIGINT and SIGTERM quit the app through the main queue. False when the signals
  // cannot be watched (another watcher is installed).
  bool watchQuitSignals();

 private:
  AppRoot(Options options);

  Options options_;
  std::shared_ptr<VirtualCameraManager> camera_;
  // The model, its monitor and its driver check hold the router by reference: declared after
  // it, the model goes first.
  std::shared_ptr<VirtualMicRouter> router_;
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<QuitSignals> quitSignals_;
  bool shutDown_ = false;
};

}  // namespace orvanta
