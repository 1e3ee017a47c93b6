/*
 * Builds the app's object graph from platform backends. AppBackends::system picks the real
 * network, sound, camera and extension backends. AppRoot::build wires them into the virtual camera
 * manager, the microphone router and an AppModel with its engines. The root owns the camera
 * manager and the router, and lends the router's raw pointer to the model, the monitor and the
 * driver check. Every quit goes through quit, which shuts the router down once and then calls
 * terminate. The camera's upgrade relaunch and the quit signals reach quit through weak references
 * to the root.
 */
#include "app/app_root.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "media/audio/virtual_mic_router.h"
#include "media/camera/consumer_self_test.h"
#include "media/camera/virtual_camera_manager.h"
#include "media/demo/demo_source.h"
#include "media/demo/demo_tone.h"
#include "media/monitor/audio_player.h"
#include "media/monitor/virtual_mic_monitor.h"
#include "media/video/video_preview.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/net/avahi_discovery.h"
#include "platform/net/tcp_connection.h"
#include "platform/pipewire/pipewire_camera_nodes.h"
#include "platform/sysext/local_system_extension_manager.h"
#include "platform/workspace/workspace.h"

namespace orvanta {

namespace {

// Flushes stderr before aborting, so the message is not lost in stdio's buffer when abort skips
// normal exit.
[[noreturn]] void stopWith(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Only two backends are checked here. A missing PulseAudio system falls back to a simulated one,
// but a missing monitoring playback stream stops the process.
AppBackends AppBackends::system(const Environment& environment,
                                std::shared_ptr<dispatch::Dispatcher> dispatcher) {
  AppBackends backends;
  backends.connections = net::tcpConnectionFactory(net::avahi::makeResolver());
  backends.browsers = net::avahi::browserFactory();
  backends.audio = audio::PulseAudioSystem::create();
  // Without a sound server the microphone's router still works, over no devices.
  if (!backends.audio) backends.audio = std::make_shared<audio::SimAudioSystem>();
  backends.playback = audio::makePulsePlaybackStream();
  if (!backends.playback) stopWith("Orvanta: the PulseAudio client for monitoring cannot be made");
  backends.cameras = std::make_shared<CmioCameraDeviceSystem>();
  backends.cameraNodes = pipewire::makePipeWireCameraNodes();
  // The install folder is read out before the options are moved into make.
  auto extensionOptions =
      sysext::LocalSystemExtensionManager::optionsFor(environment, std::move(dispatcher));
  backends.extensionFolder = extensionOptions.installFolder;
  backends.extensions = sysext::LocalSystemExtensionManager::make(std::move(extensionOptions));
  backends.workspace = std::make_shared<SystemWorkspace>();
  backends.installPlatform = std::make_shared<LinuxInstallPlatform>();
  return backends;
}

AppRoot::AppRoot(Options options) : options_(std::move(options)) {}

AppRoot::~AppRoot() = default;

// An empty environment becomes environment(), and an empty terminate exits with EXIT_SUCCESS. Both
// defaults are filled in before the root copies the options.
std::shared_ptr<AppRoot> AppRoot::build(Options options, AppBackends backends) {
  if (!options.environment) options.environment = environment();
  if (!options.terminate) options.terminate = [] { std::exit(EXIT_SUCCESS); };
  // This is a reference into options, which is why the root gets a copy of options below rather
  // than a moved one: the reference, and options.environment at model set-up, must stay valid.
  const auto& dispatcher = options.dispatcher;
  const Environment& env = *options.environment;
  std::shared_ptr<AppRoot> root(new AppRoot(options));
  const std::weak_ptr<AppRoot> weakRoot = root;

  // The virtual camera; the root owns it and hands it to the model and the preview.
  VirtualCameraManager::Dependencies camera;
  camera.dispatcher = dispatcher;
  camera.devices = backends.cameras;
  camera.extensions = backends.extensions;
  camera.workspace = backends.workspace;
  camera.defaults = env.defaults;
  camera.bundle = env.bundle;
  camera.installPlatform = backends.installPlatform;
  // The camera keeps its own decompressor factory unless the backends supply one.
  if (backends.decompressors) camera.decompressorFactory = backends.decompressors;
  camera.log = backends.cameraLog;
  // Relaunching after an upgrade quits like any other quit.
  camera.terminate = [weakRoot] {
    if (auto r = weakRoot.lock()) r->quit();
  };
  root->camera_ = VirtualCameraManager::make(std::move(camera));

  // The microphone's router; the root owns it and lends it to the model, the monitor and the
  // driver check, which it destroys first.
  VirtualMicRouter::Dependencies mic;
  mic.audio = backends.audio;
  mic.dispatcher = dispatcher;
  mic.log = backends.generalLog;
  mic.pause = backends.pause;
  root->router_ = std::make_shared<VirtualMicRouter>(std::move(mic));

  // The model and the engines it owns.
  AppModel::Dependencies model;
  model.dispatcher = dispatcher;
  model.environment = options.environment;
  model.client = StreamClient::create(*dispatcher, backends.connections, backends.browsers);
  // The preview shows the pictures of the camera's decoder: each phone picture is decoded once.
  model.videoView = std::make_shared<VideoPreview>(
      SampleBufferDisplayLayer::make(*dispatcher, root->camera_->decoder()));
  model.virtualCamera = root->camera_;
  model.virtualMic = root->router_.get();
  model.audioPlayer =
      AudioPlayer::make({backends.playback, dispatcher->mainQueue(), backends.generalLog});
  model.monitor = std::make_shared<VirtualMicMonitor>(VirtualMicMonitor::Dependencies{
      root->router_.get(), backends.generalLog, dispatcher->mainQueue()});
  model.demo = DemoSource::make(*dispatcher);
  model.tone = DemoTone::make(*dispatcher, {env.bundle, backends.generalLog});
  // Captures copies of the backends' pointers, so a self-test can be made later, when the model's
  // start finds its switch on.
  model.makeConsumerSelfTest = [dispatcher, cameras = backends.cameras,
                                nodes = backends.cameraNodes, log = backends.generalLog] {
    ConsumerSelfTest::Dependencies test;
    test.dispatcher = dispatcher;
    test.devices = cameras;
    test.cameraNodes = nodes;
    test.log = log;
    return ConsumerSelfTest::make(std::move(test));
  };
  model.log = backends.generalLog;
  // The driver's versions and installer, and where the camera extension's settings are.
  DriverCheck::Dependencies driver;
  driver.dispatcher = dispatcher.get();
  // Without an injected HTTP client, one is made on the dispatcher.
  driver.http = backends.http ? backends.http : std::make_shared<net::HttpClient>(*dispatcher);
  driver.router = root->router_.get();
  driver.bundle = env.bundle;
  driver.site = backends.driverSite;
  driver.openURL = [workspace = backends.workspace](const std::string& url) {
    if (workspace) workspace->open(url);
  };
  model.driverCheck = DriverCheck::make(std::move(driver));
  model.extensionSettings =
      std::make_shared<ExtensionSettings>(backends.workspace, backends.extensionFolder);
  // The model is made last, because its dependencies include the camera manager and the router
  // made above.
  root->model_ = AppModel::make(std::move(model));
  return root;
}

// Idempotent: the router is shut down only on the first call, whether that call comes from quit or
// directly.
void AppRoot::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  router_->shutdown();
}

// Shutdown runs before terminate, so the router is stopped even when terminate exits the process
// at once.
void AppRoot::quit() {
  shutdown();
  options_.terminate();
}

// Installs the handlers once; later calls return true without reinstalling. The result tells
// whether installation succeeded.
bool AppRoot::watchQuitSignals() {
  if (quitSignals_) return true;
  quitSignals_ =
      QuitSignals::install([weak = weak_from_this(), main = options_.dispatcher->mainQueue()](int) {
        main->async([weak] {
          if (auto root = weak.lock()) root->quit();
        });
      });
  return quitSignals_ != nullptr;
}

}  // namespace orvanta
