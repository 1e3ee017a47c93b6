// The interface language in the window, offscreen: right-to-left languages flip the window at
// once and English flips it back, the content is built anew only when the effective language
// changes, and the picker lists and chooses the languages.
#include "app/views/language_views.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QWheelEvent>
#include <string>
#include <thread>
#include <vector>

#include "test_support/english_strings.h"
#include "test_support/localization_peer.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

// The content the window wraps: two labels side by side (whose order shows the direction) and
// the language picker, as in the window's header.
struct Content {
  QWidget* widget = nullptr;
  QLabel* first = nullptr;
  QLabel* second = nullptr;
  LanguagePicker* picker = nullptr;
};

class LanguageViewsTest : public testing::Test {
 protected:
  // Each step undoes state that outlives a test: the window goes first, deleteLater'd widgets are
  // destroyed while the QApplication still exists, the shared localization manager is cleared, and
  // the application-wide layout direction, which right-to-left cases set, is put back so later
  // tests start left to right.
  void TearDown() override {
    root.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::LocalizationPeer::setShared(nullptr);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  }

  // The window's wrapping: LocalizedRoot around LanguageRefresh around the content.
  void makeWindow() {
    // LocalizedRoot is given a factory for LanguageRefresh, which is given a factory for the
    // content, so each rebuild calls only the inner lambda.
    root = std::make_unique<LocalizedRoot>([this] {
      refresh = new LanguageRefresh([this] {
        // Counts calls of the content factory: makeWindow leaves it at 1, so any later rebuild
        // shows as 2 or more.
        ++builds;
        // Cleared first so no pointer from the previous content survives a rebuild.
        content = {};
        content.widget = new QWidget;
        auto* row = new QHBoxLayout(content.widget);
        // Texts come from localized() at build time, so only a rebuild shows a new language's
        // strings.
        content.first = new QLabel(QString::fromStdString(localized("app.name")));
        content.second = new QLabel(QString::fromStdString(localized("language.title")));
        content.picker = new LanguagePicker;
        row->addWidget(content.first);
        row->addWidget(content.second);
        row->addStretch();
        row->addWidget(content.picker);
        return content.widget;
      });
      return refresh;
    });
    // A width with room for both labels and the stretch, so their left edges differ and
    // flippedRightToLeft can tell the order.
    root->resize(600, 80);
    root->show();
    settle();
  }

  void settle() {
    // Posted events, such as the language change queued by the manager, run before any check, and
    // then pending events are processed.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  // The user picks the row of `raw` ("system", "ar", ...) in the current picker.
  void choose(const std::string& raw) {
    QComboBox* menu = content.picker->menu();
    // The rows carry the raw language value as data; -1 means the picker has no such row, and the
    // ASSERT then only leaves this helper.
    const int index = menu->findData(QString::fromStdString(raw));
    ASSERT_GE(index, 0) << raw;
    menu->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, which Qt emits only for user choices, so the
    // signal is emitted by hand to act as the user's pick.
    emit menu->activated(index);
    settle();
  }

  bool flippedRightToLeft() const {
    // Left to right, the first label is left of the second; a right-to-left layout mirrors the row
    // and puts it to the right.
    return content.first->geometry().left() > content.second->geometry().left();
  }

  test::TempDir dir;
  std::unique_ptr<LocalizedRoot> root;
  // Not owned here; kept to install the rebuild hooks and read builtFor.
  LanguageRefresh* refresh = nullptr;
  Content content;
  int builds = 0;
};

TEST_F(LanguageViewsTest, RightToLeftLanguagesFlipTheWindowAtOnceAndEnglishFlipsItBack) {
  test::useStrings(dir.path(), "en", {"en-US"});
  makeWindow();
  EXPECT_FALSE(flippedRightToLeft());
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);

  struct Case {
    std::string language;
    bool rightToLeft;
    QLocale::Language locale;
  };
  // Most steps switch direction, while ur to fa goes right to left to right to left and must keep
  // the window flipped.
  const Case cases[] = {
      {"ar", true, QLocale::Arabic},   {"en", false, QLocale::English},
      {"he", true, QLocale::Hebrew},   {"ja", false, QLocale::Japanese},
      {"ur", true, QLocale::Urdu},     {"fa", true, QLocale::Persian},
      {"pnb", true, QLocale::Punjabi}, {"en-GB", false, QLocale::English},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    choose(c.language);
    EXPECT_EQ(QGuiApplication::layoutDirection(),
              c.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(root->layoutDirection(), QGuiApplication::layoutDirection());
    EXPECT_EQ(content.widget->layoutDirection(), QGuiApplication::layoutDirection());
    EXPECT_EQ(flippedRightToLeft(), c.rightToLeft);
    EXPECT_EQ(root->locale().language(), c.locale);
    EXPECT_EQ(content.second->locale().language(), c.locale);
  }
  // Holds only because en-GB is the last case, so its locale is the one still applied.
  EXPECT_EQ(content.second->locale().territory(), QLocale::UnitedKingdom) << "en-GB";
}

TEST_F(LanguageViewsTest, FollowingAHebrewSystemIsRightToLeftWhileThePickerShowsFollowSystem) {
  // No stored choice means following the system; the test expects the system's legacy Hebrew code
  // iw-IL to be read as Hebrew.
  test::useStrings(dir.path(), std::nullopt, {"iw-IL", "en-US"});
  makeWindow();
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_TRUE(flippedRightToLeft());
  EXPECT_EQ(content.picker->menu()->currentIndex(), 0);
  EXPECT_EQ(content.picker->menu()->currentData().toString(), "system");
}

TEST_F(LanguageViewsTest, TheContentIsBuiltAnewOnlyWhenTheEffectiveLanguageChanges) {
  auto defaults = test::useStrings(dir.path(), "en", {"en-US"});
  makeWindow();
  std::vector<std::string> hooks;
  // Installed after the first build, so only later rebuilds are recorded and choices that change
  // nothing must leave the list empty.
  refresh->setAboutToRebuild([&] { hooks.push_back("about to rebuild"); });
  refresh->setRebuilt([&](QWidget* w) {
    hooks.push_back(w == content.widget ? "rebuilt with the new content" : "rebuilt?");
  });
  ASSERT_EQ(builds, 1);
  // Becomes null once the old content is deleted, so the test can watch its lifetime.
  QPointer<QWidget> english = content.widget;

  choose("en");  // the selected row again
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(content.widget, english.data());

  // The stored choice changes from "en" to "system", but the effective language is still English,
  // so nothing is rebuilt.
  choose("system");  // the system is English too: a new choice, the same effective language
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(content.widget, english.data());
  EXPECT_EQ(content.picker->menu()->currentIndex(), 0) << "the picker shows the choice";
  EXPECT_EQ(defaults->stringValue("orvanta.language"), "system");
  EXPECT_TRUE(hooks.empty());

  choose("zh-Hans");
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(refresh->builtFor(), "zh-Hans");
  EXPECT_EQ(content.second->text(), QString::fromUtf8("语言")) << "built in the new language";
  EXPECT_TRUE(content.widget->isVisible());
  EXPECT_EQ(content.picker->menu()->currentData().toString(), "zh-Hans");
  EXPECT_EQ(hooks, (std::vector<std::string>{"about to rebuild", "rebuilt with the new content"}));
  // The old content is hidden at once but deleted through deleteLater, so it lives until deferred
  // deletes are delivered.
  ASSERT_FALSE(english.isNull()) << "the old content goes once the choosing control is done";
  EXPECT_FALSE(english->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(english.isNull());
}

TEST_F(LanguageViewsTest, ThePickerListsFollowSystemAndEveryLanguageUnderItsOwnName) {
  test::useStrings(dir.path(), "zh-Hans", {"en-US"});
  makeWindow();
  QComboBox* menu = content.picker->menu();
  const auto& all = AppLanguage::allCases();
  // One row for each AppLanguage case; row 0 is the follow-system row, shown in the current
  // language.
  ASSERT_EQ(menu->count(), static_cast<int>(all.size()));
  EXPECT_EQ(menu->itemText(0), QString::fromUtf8("跟随系统"));
  EXPECT_EQ(content.picker->title()->text(), QString::fromUtf8("语言"));
  // Starts at 1 because only row 0 is translated.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(menu->itemText(static_cast<int>(i)).toStdString(), all[i].nativeName());
    EXPECT_EQ(menu->itemData(static_cast<int>(i)).toString().toStdString(), all[i].rawValue());
  }
  EXPECT_EQ(menu->itemText(1), "English") << "native names are never translated";
  EXPECT_EQ(menu->currentData().toString(), "zh-Hans");
}

// Over the closed menu the mouse wheel and the keys that move through a list would each choose
// the next language at once, save it and build the window anew, and take the keyboard focus
// with the old content. Only a row chosen from the open list chooses.
TEST_F(LanguageViewsTest, OnlyARowChosenFromTheOpenListChangesTheLanguageAndFocusStaysOnTheMenu) {
  auto defaults = test::useStrings(dir.path(), "en", {"en-US"});
  makeWindow();
  // Focus can be set and checked only on the active window.
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
  QPointer<QComboBox> menu = content.picker->menu();
  menu->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), menu);
  const std::optional<std::string> saved = defaults->stringValue("orvanta.language");

  // The menu is checked only while it still exists, because a rebuild would have deleted it.
  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(LocalizationManager::shared()->language(), AppLanguage::en);
    EXPECT_EQ(defaults->stringValue("orvanta.language"), saved);
    EXPECT_EQ(builds, 1);
    if (menu) {
      EXPECT_EQ(menu->currentData().toString(), "en");
    }
  };
  // 120 is one wheel notch in Qt's angle delta: down one notch, up one, then down again, each
  // delivered straight to the menu.
  for (const QPoint notch : {QPoint(0, -120), QPoint(0, 120), QPoint(0, -120)}) {
    ASSERT_FALSE(menu.isNull()) << "a wheel notch built the window anew";
    const QPointF centre = QRectF(menu->rect()).center();
    QWheelEvent wheel(centre, menu->mapToGlobal(centre), QPoint(), notch, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(menu, &wheel);
    settle();
  }
  unchanged("wheel over the closed menu");
  ASSERT_FALSE(menu.isNull()) << "the window was built anew";

  // Each key must open the list rather than choose; hidePopup closes it again without choosing.
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_End}) {
    QTest::keyClick(menu, key);
    settle();
    ASSERT_FALSE(menu.isNull()) << "the window was built anew by key " << key;
    EXPECT_TRUE(menu->view()->isVisible()) << "the key opens the list: " << key;
    menu->hidePopup();
    settle();
  }
  QTest::keyClick(menu, Qt::Key_Z);  // would pick the first language whose name starts with z
  settle();
  unchanged("keys on the closed menu");
  ASSERT_FALSE(menu.isNull()) << "the window was built anew";

  // From the open list: the next row below English, 简体中文, with the keyboard and Return.
  menu->showPopup();
  settle();
  ASSERT_TRUE(menu->view()->isVisible());
  QTest::keyClick(menu->view(), Qt::Key_Down);
  QTest::keyClick(menu->view(), Qt::Key_Return);
  settle();
  EXPECT_EQ(LocalizationManager::shared()->language(), AppLanguage::zhHans);
  EXPECT_EQ(defaults->stringValue("orvanta.language"), "zh-Hans");
  EXPECT_EQ(builds, 2);
  QComboBox* rebuilt = content.picker->menu();
  // The picker is a new widget after the rebuild, so focus must have been moved to it.
  ASSERT_NE(rebuilt, menu);
  EXPECT_EQ(rebuilt->currentData().toString(), "zh-Hans");
  EXPECT_EQ(QApplication::focusWidget(), rebuilt) << "the focus is on the new content's menu";
}

TEST_F(LanguageViewsTest, AChangeMadeOnAnotherThreadReachesTheWindowThroughTheEventLoop) {
  test::useStrings(dir.path(), "en", {"en-US"});
  makeWindow();
  // The join makes the change complete on the other thread before the checks, and the content must
  // not have been rebuilt there yet.
  std::thread([] { LocalizationManager::shared()->setLanguage(AppLanguage::ar); }).join();
  EXPECT_EQ(builds, 1) << "widgets are not touched from another thread";
  // The rebuild was posted to the main thread and runs only when its events are processed here.
  settle();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_TRUE(flippedRightToLeft());
}

}  // namespace
}  // namespace orvanta
