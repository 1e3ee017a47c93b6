// The app's one window: "app.name" as its title, 1180 x 880 at first and never smaller than the
// content's minimum, the menu commands (About, Quit, Terms, Privacy), and the content view inside
// the localization root. Closing the window quits the app; the desktop's making the app active
// again restarts discovery.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "app/views/content_view.h"
#include "platform/dispatch.h"
#include "platform/workspace/workspace.h"

namespace orvanta {

class AppCommands;
class LocalizationObserver;
class LocalizedRoot;

class MainWindow : public QMainWindow {
 public:
  static constexpr int kDefaultWidth = 1180;
  static constexpr int kDefaultHeight = 880;

  struct Options {
    std::shared_ptr<AppModel> model;
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    std::shared_ptr<Workspace> workspace;
    ContentView::Sections sections = ContentView::Sections::app();
    // The user closed the window: the app quits.
    std::function<void()> closed;
  };

  explicit MainWindow(Options options);
  ~MainWindow() override;

  ContentView* contentView() const { return content_; }
  AppCommands* commands() const { return commands_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Options options_;
  LocalizedRoot* root_ = nullptr;
  ContentView* content_ = nullptr;
  AppCommands* commands_ = nullptr;
  std::unique_ptr<LocalizationObserver> titleObserver_;
};

}  // namespace orvanta
