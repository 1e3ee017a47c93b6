// The app as it runs, for widget tests against real parts: the composition root on the Qt main
// queue (QtDispatcher, so the engines' threads meet the widgets' thread as in the app), with the
// backends a test chooses and stand-ins for the rest (a camera registry in memory, a recording
// workspace and extension manager, a recording playback stream, no web site), and the window's
// content view with the app's own sections, shown. Waiting pumps the Qt event loop.
// Needs widget_test_main.cpp (a QApplication) and the app directory (RUNTIME_DEPS
// orvanta_app_bundle orvanta_demo_tone).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_root.h"
#include "app/panels/connection_panel.h"
#include "app/panels/virtual_devices_section.h"
#include "app/views/content_view.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/environment.h"
#include "platform/qt/qt_dispatcher.h"
#include "support/localization.h"
#include "test_support/english_strings.h"
#include "test_support/eventually.h"
#include "test_support/fake_camera_devices.h"
#include "test_support/fake_service_directory.h"
#include "test_support/fake_system_extensions.h"
#include "test_support/fake_workspace.h"
#include "test_support/localization_peer.h"
#include "test_support/recording_playback_stream.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

class RealAppTest : public ::testing::Test {
 protected:
  // The backends this test uses for real; the rest are filled in by SetUp.
  virtual void chooseBackends(AppBackends& backends) = 0;

  void SetUp() override {
    useEnglishStrings(temp.path());
    dispatcher = std::make_shared<dispatch::QtDispatcher>();
    AppBackends backends;
    backends.browsers = directory->browserFactory();
    backends.playback = std::make_shared<audio::RecordingPlaybackStream>();
    backends.cameras = std::make_shared<FakeCameraDeviceSystem>();
    backends.extensions = std::make_shared<FakeSystemExtensionManager>();
    backends.workspace = workspace;
    backends.installPlatform = std::make_shared<LinuxInstallPlatform>();
    backends.generalLog = [](std::string_view) {};
    backends.cameraLog = [](std::string_view) {};
    backends.driverSite = std::string();
    chooseBackends(backends);
    if (!backends.audio) backends.audio = std::make_shared<audio::SimAudioSystem>();
    AppRoot::Options options;
    options.dispatcher = dispatcher;
    options.environment = environment();
    options.terminate = [] {};
    root = AppRoot::build(options, backends);
    model = root->model();
  }

  void TearDown() override {
    view.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    model.reset();
    root.reset();
    QCoreApplication::processEvents();
    dispatcher.reset();
    test::LocalizationPeer::setShared(nullptr);
  }

  // Pumps the Qt event loop (the main queue) until `condition` holds, or `timeout` has passed.
  template <class Condition>
  static bool waitFor(Condition condition, std::chrono::milliseconds timeout = kPatience) {
    return eventually(
        [&] {
          QCoreApplication::sendPostedEvents();
          QCoreApplication::processEvents();
          return condition();
        },
        timeout);
  }

  // Shows the window's content, which starts the model.
  void showWindow() {
    view = std::make_unique<ContentView>(model, dispatcher);
    view->resize(1180, 880);
    view->show();
    QApplication::setActiveWindow(view.get());
    waitFor([&] { return model->started(); });
  }
  ConnectionPanel* connectionPanel() {
    return dynamic_cast<ConnectionPanel*>(view->pieces().connectionPanel);
  }
  VirtualDevicesSection* virtualDevices() {
    return dynamic_cast<VirtualDevicesSection*>(view->pieces().virtualDevicesSection);
  }

  TempDir temp;
  std::shared_ptr<dispatch::QtDispatcher> dispatcher;
  std::shared_ptr<net::FakeServiceDirectory> directory = net::FakeServiceDirectory::create();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<AppRoot> root;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ContentView> view;
};

}  // namespace orvanta::test
