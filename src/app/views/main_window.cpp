/*
 * Builds the app's main window. A LocalizedRoot is the central widget, and its factory makes the
 * ContentView from the options' model, dispatcher and sections. The menu commands go on the menu
 * bar, and the title follows the language. The window also tells the model when the app becomes
 * active, and reports an accepted close through the options' hook.
 */
#include "app/views/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>

#include "app/views/app_commands.h"
#include "app/views/language_views.h"
#include "support/localization.h"

namespace orvanta {

MainWindow::MainWindow(Options options) : options_(std::move(options)) {
  setObjectName("main");
  // Each call of the factory stores its view in content_, so contentView() returns the view from
  // the root's latest call.
  root_ = new LocalizedRoot([this] {
    content_ = new ContentView(options_.model, options_.dispatcher, options_.sections);
    return content_;
  });
  setCentralWidget(root_);
  commands_ = new AppCommands(menuBar(), options_.workspace, this);

  auto retitle = [this] { setWindowTitle(QString::fromStdString(localized("app.name"))); };
  titleObserver_ = std::make_unique<LocalizationObserver>(this, retitle);
  // Sets the title now rather than waiting for the observer.
  retitle();
  resize(kDefaultWidth, kDefaultHeight);

  // Coming back to the app restarts discovery (the model ignores it before it has started).
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [model = options_.model](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model->handleBecomeActive();
          });
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // Only a close that stays accepted after the base handler calls the hook, and only when one was
  // given.
  if (event->isAccepted() && options_.closed) options_.closed();
}

}  // namespace orvanta
