// The window's sections and sheets on the offscreen platform, over the whole app model on the
// virtual clock (AppModelTest): the sections are placed in a shown top-level widget as the
// window places them, the window's view states are kept by a stand-in that counts the changes
// the sections ask for, and the camera extension's folder is a folder of the test.
//
// Widget pictures are saved as PNG files under <build>/ui-shots, to look at.
// Needs widget_test_main.cpp (a QApplication).
#pragma once

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_model_fixture.h"
#include "app/ui_shots.h"
#include "app/views/content_view_state.h"

namespace orvanta::test {

class PanelTest : public AppModelTest {
 protected:
  void adjustBackends(AppBackends& backends) override {
    extensionFolder = temp.path() / "data" / "orvanta" / "SystemExtensions";
    backends.extensionFolder = extensionFolder;
  }

  void TearDown() override {
    host.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppModelTest::TearDown();
  }

  // Runs the main queue and the Qt event loop until both have nothing left to do now.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      run();
      settleQt();
    }
  }
  // The Qt event loop only (the main queue's tasks wait).
  static void settleQt() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Shows `widget` in a top-level widget `width` pixels wide, as one row of the window; then
  // lets the main queue run too, unless `runMainQueue` is false.
  template <class Widget>
  Widget* place(Widget* widget, int width = 980, bool runMainQueue = true) {
    host = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(host.get());
    column->setContentsMargins(20, 12, 20, 12);
    column->addWidget(widget);
    column->addStretch(1);
    host->resize(width, host->sizeHint().height());
    host->show();
    QApplication::setActiveWindow(host.get());
    if (runMainQueue) {
      settle();
    } else {
      settleQt();
    }
    return widget;
  }

  // The widget's picture as <build>/ui-shots/<name>.png.
  static void saveShot(QWidget* widget, const std::string& name) {
    settleQt();
    saveUiShot(widget, name);
  }

  // The root view's part: the view states, and how often a section asked to change one.
  class RecordingViewStates final : public ViewStateOwner {
   public:
    const ViewStates& states() const override { return values; }
    void setManualIP(std::string text) override {
      values.manualIP = std::move(text);
      ++changes;
    }
    void setShowCameraPicker(bool show) override {
      values.showCameraPicker = show;
      ++changes;
    }
    void setShowCameraGuide(bool show) override {
      values.showCameraGuide = show;
      ++changes;
    }
    void setShowMicInstallAlert(bool show) override {
      values.showMicInstallAlert = show;
      ++changes;
    }

    ViewStates values;
    int changes = 0;
  };

  RecordingViewStates state;
  std::filesystem::path extensionFolder;
  std::unique_ptr<QWidget> host;
};

}  // namespace orvanta::test
