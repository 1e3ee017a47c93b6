// The app's menu commands and its About panel, for the main window to install: "about.menu" in
// the application's menu opens the About panel, and "menu.quit" below it (Ctrl+Q, the desktop's
// Quit key) quits the app by closing its window, from any of the app's windows, a sheet or alert
// in front of the window included; the Help menu holds "common.terms" and
// "common.privacy_policy", which open those pages of the web site, in the interface language,
// in the user's browser. No other item has a keyboard shortcut. Labels follow the interface
// language.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <memory>
#include <string>
#include <string_view>

#include "platform/workspace/workspace.h"

class QAction;
class QLabel;
class QMenu;
class QMenuBar;

namespace orvanta {

class LocalizationObserver;

// The site page `path` ("terms", "privacy") in the interface language, handed to the
// workspace to open in the default browser. False when the workspace could not open it.
bool openSitePage(Workspace& workspace, std::string_view path);

// The About panel: the app's name "Orvanta" (the same in every language), its version from the
// app bundle, and the credits: the terms and privacy links on one centred line, separated by
// "   ·   ", in the small system font. A link opens its page through the workspace.
class AboutPanel : public QDialog {
 public:
  AboutPanel(std::shared_ptr<Workspace> workspace, QWidget* parent = nullptr);

  // Looks the texts and addresses up again (the panel is opened in the current language).
  void refresh();

  QLabel* name() const { return name_; }
  QLabel* version() const { return version_; }
  QLabel* credits() const { return credits_; }

 private:
  std::shared_ptr<Workspace> workspace_;
  QLabel* name_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* credits_ = nullptr;
};

// The menu commands, added to a window's menu bar. One About panel at a time: showing it again
// brings the open one to the front with its texts in the current language.
class AppCommands : public QObject {
 public:
  // Quit closes `window`.
  AppCommands(QMenuBar* menuBar, std::shared_ptr<Workspace> workspace, QWidget* window);
  ~AppCommands() override;

  // Shows the About panel in front, the app activated.
  void showAbout();
  // Opens a site page (see openSitePage).
  void openSitePage(std::string_view path);

  QMenu* appMenu() const { return appMenu_; }
  QMenu* helpMenu() const { return helpMenu_; }
  QAction* aboutAction() const { return about_; }
  QAction* termsAction() const { return terms_; }
  QAction* privacyAction() const { return privacy_; }
  // The open About panel, if any.
  AboutPanel* aboutPanel() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retitle();

  std::shared_ptr<Workspace> workspace_;
  QWidget* window_;
  QMenu* appMenu_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  QAction* about_ = nullptr;
  QAction* quit_ = nullptr;
  QAction* terms_ = nullptr;
  QAction* privacy_ = nullptr;
  QPointer<AboutPanel> panel_;
  std::unique_ptr<LocalizationObserver> observer_;
};

}  // namespace orvanta
