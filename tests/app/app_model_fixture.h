// The whole app model on the manual dispatcher's virtual clock, built by the app's own
// composition root over stand-in backends: phones on scripted connections and an in-process
// DNS-SD directory, the virtual camera in an in-memory device system with its extension manager
// and workspace, the microphone driver's two devices on the in-process audio system, and a
// recording playback stream. The engines between them (client, camera manager, router, monitor,
// player, demo picture and tone, preview) are the real ones.
//
// Needs a QGuiApplication for the demo picture's text (ORVANTA_OFFSCREEN_GUI_TEST_MAIN) and the
// app directory with its texts and tone (RUNTIME_DEPS orvanta_app_bundle orvanta_demo_tone).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "app/app_root.h"
#include "link/payloads.h"
#include "link/wire.h"
#include "platform/audio/sim_audio_system.h"
#include "support/localization.h"
#include "test_support/english_strings.h"
#include "test_support/fake_camera_devices.h"
#include "test_support/fake_connection.h"
#include "test_support/fake_service_directory.h"
#include "test_support/fake_system_extensions.h"
#include "test_support/fake_workspace.h"
#include "test_support/h264_fixture.h"
#include "test_support/localization_peer.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/recording_playback_stream.h"
#include "test_support/sim_microphone.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

class AppModelTest : public ::testing::Test {
 protected:
  using Field = AppModel::Field;
  static constexpr cmio::ObjectID kCamera = 100;
  static constexpr cmio::ObjectID kSink = kCamera + 2;
  static constexpr const char* kPhoneHost = "10.77.0.9";
  // The luma of the test stream's pictures.
  static constexpr std::array<std::uint8_t, 4> kLevels = {60, 110, 160, 210};

  static void SetUpTestSuite() {
    // A key frame, then pictures that depend on it.
    stream_ = new H264Stream(*encodeGreyFrames(64, 48, {kLevels.begin(), kLevels.end()}));
  }
  static void TearDownTestSuite() {
    delete stream_;
    stream_ = nullptr;
  }

  void SetUp() override {
    prepare();
    buildRoot(dispatcher, connections.factory());
  }

  // The process environment, the microphone driver's devices and the camera device.
  void prepare() {
    useEnglishStrings(temp.path());
    env = environment();
    mic = addSimMicrophone(*sim);
    cameras->addDevice(FakeCameraDeviceSystem::camera(kCamera, VirtualCameraManager::kDeviceUID));
  }

  // The app over the stand-in backends, on `mainDispatcher`, reaching phones through
  // `phoneConnections`. Call on `mainDispatcher`'s main queue.
  void buildRoot(std::shared_ptr<dispatch::Dispatcher> mainDispatcher,
                 net::ConnectionFactory phoneConnections) {
    AppBackends backends;
    backends.connections = std::move(phoneConnections);
    backends.browsers = [this, browsers = directory->browserFactory()](const std::string& type) {
      ++browsersMade;
      return browsers(type);
    };
    backends.audio = sim;
    backends.playback = playback;
    backends.cameras = cameras;
    backends.extensions = extensions;
    backends.workspace = workspace;
    backends.installPlatform = std::make_shared<LinuxInstallPlatform>();
    backends.generalLog = [this](std::string_view line) { lines.emplace_back(line); };
    backends.cameraLog = [this](std::string_view line) { cameraLines.emplace_back(line); };
    backends.pause = [](std::chrono::microseconds) {};
    // No web site: the driver check never fetches.
    backends.driverSite = std::string();
    adjustBackends(backends);
    AppRoot::Options options;
    options.dispatcher = std::move(mainDispatcher);
    options.environment = env;
    options.terminate = [this] { ++terminated; };
    root = AppRoot::build(options, backends);
    model = root->model();
    model->addObserver([this](Field field) { announced.push_back(field); });
  }

  // A test's own changes to the backends, before the root is built.
  virtual void adjustBackends(AppBackends&) {}

  void TearDown() override {
    model.reset();
    root.reset();
    test::LocalizationPeer::setShared(nullptr);
  }

  // --- time and queues
  void run() { dispatcher->runUntilIdle(); }
  void advance(double seconds) { dispatcher->advance(dispatch::seconds(seconds)); }
  double now() const { return dispatcher->clock().nowSeconds(); }
  void start() {
    model->start();
    run();
  }

  // --- files and switches in the test's root folder
  std::filesystem::path place(std::string_view literal) const {
    return env->paths.resolve(literal);
  }
  void writeFile(std::string_view literal, const std::string& content) {
    const auto file = place(literal);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // --- the phone
  // Connects to a phone by address and brings the connection up.
  FakeConnection& connectPhone() {
    model->connect(net::Endpoint::hostPort(kPhoneHost, StreamClient::defaultPort));
    run();
    FakeConnection& connection = connections.last();
    connection.ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
    run();
    return connection;
  }
  // One message from the phone on the current connection, handled at the current time.
  void phoneSends(MessageType type, const std::vector<std::uint8_t>& payload = {}) {
    ASSERT_TRUE(connections.last().deliver(Wire::encode(type, payload)));
    run();
  }
  void phoneSendsVideoConfig() { phoneSends(MessageType::videoConfig, stream_->configPayload()); }
  // Access unit `index` of the test stream (0 is the key frame).
  void phoneSendsVideo(std::size_t index = 0) {
    const H264AccessUnit& unit = stream_->accessUnits.at(index);
    std::vector<std::uint8_t> payload{std::uint8_t(unit.keyFrame ? 1 : 0)};
    payload.insert(payload.end(), unit.annexB.begin(), unit.annexB.end());
    phoneSends(MessageType::videoData, payload);
  }
  // What the app sent the phone on the current connection, one encoded frame per entry.
  const std::vector<std::vector<std::uint8_t>>& sent() { return connections.last().sent; }
  static std::vector<std::uint8_t> command(MessageType type,
                                           const std::vector<std::uint8_t>& payload = {}) {
    return Wire::encode(type, payload);
  }

  // --- logs
  static int countOf(const std::vector<std::string>& in, const std::string& text) {
    return int(std::count_if(in.begin(), in.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  int logged(const std::string& text) const { return countOf(lines, text); }
  int cameraLogged(const std::string& text) const { return countOf(cameraLines, text); }

  // Pictures the virtual camera's sink received (taken out of it).
  std::size_t takeSinkPictures() {
    std::size_t n = 0;
    if (auto queue = cameras->sinkQueue(kSink)) {
      while (queue->dequeue()) ++n;
    }
    return n;
  }

  static inline H264Stream* stream_ = nullptr;

  TempDir temp;
  std::shared_ptr<const Environment> env;
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  FakeConnections connections;
  std::shared_ptr<net::FakeServiceDirectory> directory = net::FakeServiceDirectory::create();
  int browsersMade = 0;
  std::shared_ptr<audio::SimAudioSystem> sim = std::make_shared<audio::SimAudioSystem>();
  SimMicrophone mic;
  std::shared_ptr<audio::RecordingPlaybackStream> playback =
      std::make_shared<audio::RecordingPlaybackStream>();
  std::shared_ptr<FakeCameraDeviceSystem> cameras = std::make_shared<FakeCameraDeviceSystem>();
  std::shared_ptr<FakeSystemExtensionManager> extensions =
      std::make_shared<FakeSystemExtensionManager>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::vector<std::string> lines;
  std::vector<std::string> cameraLines;
  int terminated = 0;
  std::shared_ptr<AppRoot> root;
  std::shared_ptr<AppModel> model;
  std::vector<Field> announced;
};

}  // namespace orvanta::test
