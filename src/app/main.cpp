// Orvanta, the app: the composition root over this machine's backends, the model on the Qt event
// loop, and the one window. One app runs per user and place: a second start brings the running
// app's window forward and ends (platform/app_instance.h). Quitting (closing the window, the app
// menu's Quit, SIGINT, SIGTERM, or the camera extension's relaunch) goes through the root, which
// gives the default input back first.
#include <fmt/format.h>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/app_root.h"
#include "app/views/main_window.h"
#include "app/views/style.h"
#include "app/views/window_shots.h"
#include "platform/app_instance.h"
#include "platform/environment.h"
#include "platform/qt/qt_dispatcher.h"

namespace {

// Another start of the app asked for the window: it comes back from the dock if minimized, to
// the front, and takes the keyboard.
void bringForward(QWidget& window, pid_t asking) {
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
  fmt::print(stderr, "Orvanta: another start (process {}) brought the window forward\n", asking);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanta;
  const std::shared_ptr<const Environment> env = environment();
  // Before anything else (no display is needed to hand over): two apps of one user would take
  // the phone from each other. A relaunch (the running app started this one and quits) waits for
  // the running app to end instead.
  AppInstance::Options claiming;
  const char* newInstance = std::getenv(AppInstance::kNewInstanceVariable);
  claiming.replacesRunning = newInstance != nullptr && std::string_view(newInstance) == "1";
  ::unsetenv(AppInstance::kNewInstanceVariable);
  claiming.waiting = [] {
    std::fputs("Orvanta: waiting for the running Orvanta to end\n", stderr);
    std::fflush(stderr);
  };
  AppInstance::Claim instance = AppInstance::claim(AppInstance::folder(env->paths), claiming);
  switch (instance.outcome) {
    case AppInstance::Claim::Outcome::first:
      break;
    case AppInstance::Claim::Outcome::handedOver:
      fmt::print(stderr, "Orvanta runs already (process {}): its window is brought forward\n",
                 instance.runningPid);
      return 0;
    case AppInstance::Claim::Outcome::refused:
      fmt::print(stderr, "Orvanta: {}\n", instance.problem);
      return 1;
    case AppInstance::Claim::Outcome::unguarded:
      fmt::print(stderr, "Orvanta: {}; a second start will not find this one\n", instance.problem);
      break;
  }

  QApplication app(argc, argv);
  // Texts of scripts drawn from fallback fonts (Hindi) stand in the middle of their controls.
  QApplication::setStyle(new style::TextCentringStyle);
  QApplication::setApplicationName("Orvanta");
  QApplication::setDesktopFileName("orvanta");
  // The window's last close quits through the root, not behind its back.
  QApplication::setQuitOnLastWindowClosed(false);

  auto dispatcher = std::make_shared<dispatch::QtDispatcher>();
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
    if (instance.instance) {
      instance.instance->serve([main = dispatcher->mainQueue(),
                                window = QPointer<MainWindow>(&mainWindow)](pid_t asking) {
        main->async([window, asking] {
          if (window) bringForward(*window, asking);
        });
      });
    }
    status = QApplication::exec();
    // Quitting: a start from now on waits for this process to end and then runs the app itself.
    if (instance.instance) instance.instance->stopServing();
    // A quit that did not come through the root (the session ends) gives back all the same.
    root->shutdown();
  }
  root.reset();
  return status;
}
