// The developer section offscreen, over the app model on fakes: always all three switches and
// the note; the switches call the model (the demo switch flips, never sets); the monitor's
// error in red, cut after its second line; the note's link opens the extension's folder.
#include "app/panels/developer_section.h"

#include <gtest/gtest.h>

#include <QTest>

#include "app/panel_fixture.h"

namespace orvanta {
namespace {

class DeveloperSectionTest : public test::PanelTest {
 protected:
  DeveloperSection* makeSection() {
    section = place(new DeveloperSection(model, model->extensionSettings()));
    return section;
  }
  void redraw() {
    settle();
    section->refresh();
    settleQt();
  }

  DeveloperSection* section = nullptr;
};

TEST_F(DeveloperSectionTest, WithNothingConnectedOrInstalledTheSectionIsComplete) {
  sim->removeDevice(mic.microphone);
  sim->removeDevice(mic.writer);
  cameras->removeDevice(kCamera);
  start();
  makeSection();
  EXPECT_TRUE(section->demoSwitch()->isVisible());
  EXPECT_TRUE(section->demoAudioSwitch()->isVisible());
  EXPECT_TRUE(section->monitorSwitch()->isVisible());
  EXPECT_EQ(section->demoSwitch()->text(), "Demo");
  EXPECT_EQ(section->demoAudioSwitch()->text(), "Demo Audio");
  EXPECT_EQ(section->monitorSwitch()->text(), "Monitor");
  EXPECT_TRUE(section->demoSwitch()->toolTip().isEmpty());
  EXPECT_FALSE(section->demoAudioSwitch()->toolTip().isEmpty());
  EXPECT_FALSE(section->monitorSwitch()->toolTip().isEmpty());
  EXPECT_FALSE(section->monitorError()->isVisible()) << "no failure, nothing in its place";
  EXPECT_TRUE(section->note()->isVisible());
  EXPECT_FALSE(section->settingsLink()->isVisible()) << "no extension folder yet";
  saveShot(section, "developer-section");
}

TEST_F(DeveloperSectionTest, TheSwitchesCallTheModel) {
  start();
  makeSection();
  QTest::mouseClick(section->demoSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->demoMode());
  EXPECT_TRUE(section->demoSwitch()->isOn());

  QTest::mouseClick(section->demoAudioSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->demoAudio());
  EXPECT_TRUE(section->demoAudioSwitch()->isOn());
  saveShot(section, "developer-section-demo");

  QTest::mouseClick(section->monitorSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->monitorAudio());
  EXPECT_TRUE(section->monitorSwitch()->isOn());
  QTest::mouseClick(section->monitorSwitch(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->monitorAudio());

  QTest::mouseClick(section->demoAudioSwitch(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->demoAudio());
}

TEST_F(DeveloperSectionTest, TheDemoSwitchFlipsDemoModeWhateverPositionItAsksFor) {
  start();
  makeSection();
  // The switch asks for "on" while it shows off, as after a redraw that has not come yet; the
  // model flips, and only the model decides.
  section->demoSwitch()->onToggle(true);
  EXPECT_TRUE(model->demoMode());
  section->demoSwitch()->onToggle(true);
  EXPECT_FALSE(model->demoMode());
  QTest::keyClick(section->demoSwitch(), Qt::Key_Space);
  settle();
  EXPECT_TRUE(model->demoMode()) << "the space bar works the switch";
}

TEST_F(DeveloperSectionTest, TheMonitorsFailureShowsInRedAndGoesWithTheNextTry) {
  sim->removeDevice(mic.microphone);
  start();
  makeSection();
  QTest::mouseClick(section->monitorSwitch(), Qt::LeftButton);
  redraw();
  ASSERT_TRUE(model->monitorError());
  EXPECT_FALSE(section->monitorSwitch()->isOn());
  EXPECT_TRUE(section->monitorError()->isVisible());
  EXPECT_EQ(section->monitorError()->text().toStdString(), *model->monitorError());
  EXPECT_LE(section->monitorError()->shownLines().size(), 2);
  saveShot(section, "developer-section-monitor-error");

  test::addSimMicrophone(*sim);
  QTest::mouseClick(section->monitorSwitch(), Qt::LeftButton);
  redraw();
  EXPECT_TRUE(model->monitorAudio());
  EXPECT_FALSE(section->monitorError()->isVisible());
}

TEST_F(DeveloperSectionTest, AFailureOfThreeOrMoreLinesIsCutAfterTheSecond) {
  struct Case {
    QString text;
    int width;
    QStringList lines;
  };
  const QString longLine = QStringLiteral("word ").repeated(60).trimmed();
  const Case cases[] = {
      {"one", 300, {"one"}},
      {"one\ntwo", 300, {"one", "two"}},
      {"one\ntwo\nthree", 300, {"one", "two\u2026"}},
      {"one\r\ntwo\n\nthree", 300, {"one", "two\u2026"}},
  };
  LineLimitedLabel label(2);
  label.setFont(style::font(style::TextStyle::caption));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    label.setText(c.text);
    label.resize(c.width, label.heightForWidth(c.width));
    EXPECT_EQ(label.shownLines(), c.lines);
    EXPECT_EQ(label.height(), int(c.lines.size()) * QFontMetrics(label.font()).lineSpacing());
  }
  // One long line wraps, and what does not fit the second line is cut with an ellipsis.
  label.setText(longLine);
  label.resize(200, label.heightForWidth(200));
  const QStringList lines = label.shownLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
  EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(lines[1]), 200);
}

TEST_F(DeveloperSectionTest, TheNotesLinkOpensTheExtensionsFolder) {
  std::filesystem::create_directories(extensionFolder);
  makeSection();
  ASSERT_TRUE(section->settingsLink()->isVisible());
  EXPECT_EQ(section->settingsLink()->text(), "Show Extension Folder");
  section->settingsLink()->click();
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{extensionFolder.string()});
}

// The link stands right after the note's text, 8 pixels on, not at the far edge of the row.
TEST_F(DeveloperSectionTest, TheNotesLinkFollowsTheNote) {
  std::filesystem::create_directories(extensionFolder);
  makeSection();
  QLabel* note = section->note();
  QPushButton* link = section->settingsLink();
  ASSERT_TRUE(link->isVisible());
  const int textWidth = QFontMetrics(note->font()).horizontalAdvance(note->text());
  ASSERT_LT(textWidth + link->width() + 8, section->width()) << "the note fits on one line here";
  EXPECT_LE(note->width(), textWidth + 4) << "the note takes the width its text needs";
  EXPECT_EQ(link->geometry().left() - note->geometry().right() - 1, 8);
  saveShot(section, "developer-section-link");
}

// A note wider than a wrapping label's own choice of width (Tamil's) stays on one line where the
// row has room, its link right after it; where the row has none it wraps.
TEST_F(DeveloperSectionTest, ALongNoteWrapsOnlyWhereTheRowHasNoRoom) {
  std::filesystem::create_directories(extensionFolder);
  LocalizationManager::shared()->setLanguage(AppLanguage::ta);
  makeSection();
  QLabel* note = section->note();
  QPushButton* link = section->settingsLink();
  const QFontMetrics metrics(note->font());
  const int textWidth = metrics.horizontalAdvance(note->text());
  host->resize(textWidth + link->sizeHint().width() + 200, host->height());
  settle();
  EXPECT_LT(note->height(), 2 * metrics.lineSpacing()) << "one line";
  EXPECT_EQ(link->geometry().left() - note->geometry().right() - 1, 8);
  saveShot(section, "developer-section-link-ta");

  host->resize(1, 400);  // as narrow as the section goes, with height to spare
  settle();
  ASSERT_LT(section->width(), textWidth + link->width() + 8);
  EXPECT_GE(note->height(), 2 * metrics.lineSpacing()) << "wrapped";
  EXPECT_LE(link->geometry().right(), section->width() - 1);
}

}  // namespace
}  // namespace orvanta
