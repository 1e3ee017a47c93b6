// The menu commands and the About panel, offscreen, with a workspace that records what it is
// asked to open: the Help items open the site's pages in the interface language, and the About
// panel shows "Orvanta" and the two centred links.
#include "app/views/app_commands.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <functional>

#include "test_support/english_strings.h"
#include "test_support/fake_workspace.h"
#include "test_support/localization_peer.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

class AppCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useStrings(dir.path(), "en", {"en-US"});
    commands = new AppCommands(window.menuBar(), workspace, &window);
  }
  void TearDown() override {
    if (auto* panel = commands->aboutPanel()) panel->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::LocalizationPeer::setShared(nullptr);
  }

  // The addresses of the links in the credits, in order.
  static QStringList links(const QLabel* credits) {
    QStringList urls;
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    for (auto it = href.globalMatch(credits->text()); it.hasNext();) {
      QTextDocument unescape;
      unescape.setHtml(it.next().captured(1));
      urls << unescape.toPlainText();
    }
    return urls;
  }

  test::TempDir dir;
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  QMainWindow window;
  AppCommands* commands = nullptr;  // owned by the menu bar
};

// The app menu's Quit, found as the desktop finds it: by its role.
QAction* quitAction(const AppCommands& commands) {
  QAction* quit = nullptr;
  for (QAction* action : commands.appMenu()->actions()) {
    if (action->menuRole() == QAction::QuitRole) {
      EXPECT_EQ(quit, nullptr) << "one Quit";
      quit = action;
    }
  }
  return quit;
}

TEST_F(AppCommandsTest, TheMenusHoldAboutQuitAndTheTwoHelpItemsAndOnlyQuitHasAShortcut) {
  const auto menus = window.menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->menu(), commands->appMenu());
  EXPECT_EQ(menus[1]->menu(), commands->helpMenu());
  EXPECT_EQ(commands->appMenu()->title(), "Orvanta");
  QAction* quit = quitAction(*commands);
  ASSERT_NE(quit, nullptr);
  const auto items = commands->appMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0], commands->aboutAction());
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2], quit);
  EXPECT_EQ(quit->text(), "Quit Orvanta");
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(commands->helpMenu()->title(), "Help");
  EXPECT_EQ(commands->helpMenu()->actions(),
            (QList<QAction*>{commands->termsAction(), commands->privacyAction()}));
  EXPECT_EQ(commands->aboutAction()->text(), "About Orvanta");
  EXPECT_EQ(commands->termsAction()->text(), "Terms of Use");
  EXPECT_EQ(commands->privacyAction()->text(), "Privacy Policy");
  for (QAction* a : {commands->aboutAction(), commands->termsAction(), commands->privacyAction()}) {
    EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
  }
}

TEST_F(AppCommandsTest, HelpItemsOpenTheSitePagesInTheInterfaceLanguage) {
  commands->termsAction()->trigger();
  commands->privacyAction()->trigger();
  LocalizationManager::shared()->setLanguage(AppLanguage::zhHans);
  EXPECT_EQ(commands->termsAction()->text(), QString::fromUtf8("使用条款"))
      << "menus follow the language";
  EXPECT_EQ(commands->helpMenu()->title(), QString::fromUtf8("帮助"));
  EXPECT_EQ(quitAction(*commands)->text(), QString::fromUtf8("退出 Orvanta"));
  commands->termsAction()->trigger();
  commands->privacyAction()->trigger();
  EXPECT_EQ(workspace->opened(), (std::vector<std::string>{
                                     "https://orvanta.example/orvanta/terms/",
                                     "https://orvanta.example/orvanta/privacy/",
                                     "https://orvanta.example/orvanta/zh-Hans/terms/",
                                     "https://orvanta.example/orvanta/zh-Hans/privacy/",
                                 }));
}

// Ctrl+Q pressed in `widget`, the active window.
void pressCtrlQIn(QWidget* widget) {
  QApplication::setActiveWindow(widget);
  QTest::keyClick(widget, Qt::Key_Q, Qt::ControlModifier);
}

// A window-modal dialog over `parent`, open: how the window shows its sheets (the password
// prompt, the camera guide, the effect settings) and its alerts.
template <class Dialog>
Dialog* openWindowModal(QWidget* parent) {
  auto* dialog = new Dialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  return dialog;
}

// Quit closes the window, which is how the app quits (the window's owner gives back what the app
// took); Ctrl+Q does it from any of the app's windows: the About panel, and a sheet or an alert,
// which block the window (and its menu bar) while they are open.
TEST_F(AppCommandsTest, QuitClosesTheWindowFromTheMenuOrWithCtrlQ) {
  struct Case {
    const char* what;
    std::function<void()> quit;
  };
  const Case cases[] = {
      {"the menu item", [&] { quitAction(*commands)->trigger(); }},
      {"Ctrl+Q in the window", [&] { pressCtrlQIn(&window); }},
      {"Ctrl+Q in the About panel",
       [&] {
         commands->showAbout();
         pressCtrlQIn(commands->aboutPanel());
       }},
      {"Ctrl+Q in a sheet", [&] { pressCtrlQIn(openWindowModal<QDialog>(&window)); }},
      {"Ctrl+Q in an alert", [&] { pressCtrlQIn(openWindowModal<QMessageBox>(&window)); }},
      {"Ctrl+Q in an alert over a sheet",
       [&] { pressCtrlQIn(openWindowModal<QMessageBox>(openWindowModal<QDialog>(&window))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isVisible());
    c.quit();
    EXPECT_FALSE(window.isVisible()) << "closed";
    for (QDialog* dialog : window.findChildren<QDialog*>()) dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(AppCommandsTest, TheAboutPanelShowsTheNameAndTwoCentredLinksThatOpenTheirPages) {
  LocalizationManager::shared()->setLanguage(AppLanguage::zhHans);
  commands->aboutAction()->trigger();
  AboutPanel* panel = commands->aboutPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->isWindow());
  EXPECT_EQ(panel->name()->text(), "Orvanta") << "never translated";
  EXPECT_EQ(panel->version()->text(), QString::fromUtf8("版本 1.0.0（1）"));

  const QLabel* credits = panel->credits();
  EXPECT_TRUE(credits->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(credits->font().pixelSize(), 11) << "the small system font";
  QTextDocument shown;
  shown.setHtml(credits->text());
  EXPECT_EQ(shown.toPlainText(), QString::fromUtf8("使用条款   ·   隐私政策")) << "one line";
  const QStringList urls = links(credits);
  ASSERT_EQ(urls, (QStringList{"https://orvanta.example/orvanta/zh-Hans/terms/",
                               "https://orvanta.example/orvanta/zh-Hans/privacy/"}));
  EXPECT_FALSE(credits->openExternalLinks()) << "links go through the workspace";
  for (const QString& url : urls) emit panel->credits()->linkActivated(url);
  EXPECT_EQ(workspace->opened(),
            (std::vector<std::string>{urls[0].toStdString(), urls[1].toStdString()}));
}

TEST_F(AppCommandsTest, ShowingAboutAgainBringsTheOnePanelBackInTheCurrentLanguage) {
  commands->showAbout();
  AboutPanel* panel = commands->aboutPanel();
  ASSERT_NE(panel, nullptr);
  LocalizationManager::shared()->setLanguage(AppLanguage::zhHans);
  commands->showAbout();
  EXPECT_EQ(commands->aboutPanel(), panel);
  EXPECT_EQ(links(panel->credits()).value(0), "https://orvanta.example/orvanta/zh-Hans/terms/");
  EXPECT_EQ(panel->windowTitle(), QString::fromUtf8("关于 Orvanta"));

  panel->close();  // closing lets it go; the next one is new
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(commands->aboutPanel(), nullptr);
  commands->showAbout();
  EXPECT_NE(commands->aboutPanel(), nullptr);
}

TEST(OpenSitePage, TellsWhetherTheWorkspaceOpenedIt) {
  test::TempDir dir;
  test::useStrings(dir.path(), "en", {"en-US"});
  test::FakeWorkspace workspace;
  EXPECT_TRUE(openSitePage(workspace, "/terms/"));
  workspace.openResult = false;
  EXPECT_FALSE(openSitePage(workspace, "privacy"));
  EXPECT_EQ(workspace.opened(),
            (std::vector<std::string>{"https://orvanta.example/orvanta/terms/",
                                      "https://orvanta.example/orvanta/privacy/"}));
  test::LocalizationPeer::setShared(nullptr);
}

}  // namespace
}  // namespace orvanta
