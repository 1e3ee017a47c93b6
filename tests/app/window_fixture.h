// The main window over the whole app model on the virtual clock (app_model_fixture.h), drawn on
// the offscreen platform. The test thread is the model's main queue and the widgets' thread:
// settle() runs what is due on the queues, then the event loop's posted work (the coalesced
// refreshes), a few times over.
//
// Needs widget_test_main.cpp (a QApplication) and RUNTIME_DEPS orvanta_app_bundle
// orvanta_demo_tone.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <memory>
#include <string>

#include "app/app_model_fixture.h"
#include "app/views/content_view.h"
#include "app/views/language_views.h"
#include "app/views/main_window.h"
#include "link/payloads.h"

namespace orvanta::test {

class WindowTest : public AppModelTest {
 protected:
  void TearDown() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    AppModelTest::TearDown();
  }

  void makeWindow(ContentView::Sections sections = ContentView::Sections::app()) {
    MainWindow::Options options;
    options.model = model;
    options.dispatcher = dispatcher;
    options.workspace = workspace;
    options.sections = std::move(sections);
    options.closed = [this] { ++closed; };
    window = std::make_unique<MainWindow>(std::move(options));
    window->show();
    settle();
  }

  void settle() {
    for (int i = 0; i < 4; ++i) {
      run();
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  ContentView& view() { return *window->contentView(); }
  const ContentView::Pieces& pieces() { return view().pieces(); }

  // A click of the mouse in the middle of `widget`, as the user makes it.
  void click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    settle();
  }

  void demoOn() {
    if (!model->demoMode()) model->toggleDemo();
    settle();
  }

  // A connected phone that reports `state`.
  void phoneReports(const StreamState& state) {
    if (!model->isConnected()) connectPhone();
    const std::string json = state.encode();
    phoneSends(MessageType::streamInfo, std::vector<std::uint8_t>(json.begin(), json.end()));
    settle();
  }

  // The user picks a row of the header's language menu ("ar", "system", ...).
  void chooseLanguage(const std::string& raw) {
    QComboBox* menu = pieces().languagePicker->menu();
    const int index = menu->findData(QString::fromStdString(raw));
    ASSERT_GE(index, 0) << raw;
    menu->setCurrentIndex(index);
    Q_EMIT menu->activated(index);
    settle();
  }

  std::unique_ptr<MainWindow> window;
  int closed = 0;
};

}  // namespace orvanta::test
