// Orvanta, the app: the composition root over this machine's backends, the model on the Qt event
// loop, and the one window. Quitting (closing the window, the app menu's Quit, SIGINT, SIGTERM,
// or the camera extension's relaunch) goes through the root, which gives the default input back
// first.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/app_root.h"
#include "app/views/main_window.h"
#include "app/views/style.h"
#include "app/views/window_shots.h"
#include "platform/environment.h"
#include "platform/qt/qt_dispatcher.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  QApplication app(argc, argv);
  // Texts of scripts drawn from fallback fonts (Hindi) stand in the middle of their controls.
  QApplication::setStyle(new style::TextCentringStyle);
  QApplication::setApplicationName("Orvanta");
  QApplication::setDesktopFileName("orvanta");
  // The window's last close quits through the root, not behind its back.
  QApplication::setQuitOnLastWindowClosed(false);

  auto dispatcher = std::make_shared<dispatch::QtDispatcher>();
  const std::shared_ptr<const Environment> env = environment();
  AppBackends backends = AppBackends::system(*env, dispatcher);
  const std::shared_ptr<Workspace> workspace = backends.workspace;

  AppRoot::Options options;
  options.dispatcher = dispatcher;
  options.environment = env;
  // The root has given back what the app took: leave the event loop, then tear down in order.
  options.terminate = [] { QCoreApplication::exit(0); };
  std::shared_ptr<AppRoot> root = AppRoot::build(options, std::move(backends));
  if (!root->watchQuitSignals()) {
    std::fputs("Orvanta: SIGINT and SIGTERM cannot be watched; they end the app at once\n", stderr);
  }

  int status = 0;
  {
    MainWindow::Options window;
    window.model = root->model();
    window.dispatcher = dispatcher;
    window.workspace = workspace;
    window.closed = [weak = std::weak_ptr<AppRoot>(root)] {
      if (auto r = weak.lock()) r->quit();
    };
    MainWindow mainWindow(std::move(window));
    mainWindow.show();
    const auto shots = WindowShots::fromEnvironment(&mainWindow, mainWindow.contentView());
    status = QApplication::exec();
    // A quit that did not come through the root (the session ends) gives back all the same.
    root->shutdown();
  }
  root.reset();
  return status;
}
