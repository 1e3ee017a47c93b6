// The password prompt and the camera activation guide offscreen, over the app model on fakes,
// presented as the window presents them (window-modal sheets over a shown window).
#include <gtest/gtest.h>

#include <QTest>

#include "app/panel_fixture.h"
#include "app/sheets/camera_activation_guide.h"
#include "app/sheets/password_prompt.h"
#include "link/payloads.h"

namespace orvanta {
namespace {

using test::FakeSystemExtensionManager;

// Each test first calls challenged(), which raises the model's password prompt through a phone
// challenge and then opens the sheet over a placed host, so the widget is checked against a model
// already asking.
class PasswordPromptTest : public test::PanelTest {
 protected:
  // A phone that asks for its password; the window presents the prompt.
  void challenged() {
    start();
    connectPhone();
    // An auth challenge with an empty payload is enough for the model to raise its prompt; this is
    // asserted before any widget exists, so the sheet only ever mirrors model state.
    phoneSends(MessageType::authChallenge, {});
    ASSERT_TRUE(model->authPromptVisible());
    place(new QWidget);
    prompt = new MacPasswordPrompt(model, host.get());
    // QDialog::open shows the sheet window-modal and returns at once, unlike exec(), so the test
    // keeps driving events while it is up.
    prompt->open();
    settle();
  }
  std::size_t responsesSent() {
    const auto& frames = sent();
    // Counting, instead of looking at the last frame, lets a duplicate send show up as a count of
    // two.
    return std::count_if(frames.begin(), frames.end(), [](const std::vector<std::uint8_t>& f) {
      // A frame counts as an auth response when its byte at index 5 holds that command type; the
      // length check keeps that read inside the frame.
      return f.size() > 6 && f[5] == std::uint8_t(MessageType::cmdAuthResponse);
    });
  }

  MacPasswordPrompt* prompt = nullptr;
};

TEST_F(PasswordPromptTest, TheSheetAsksForThePasswordOfThePhoneByName) {
  // The markup in the name checks that the message shows it literally, quoted, and never renders
  // it, which the PlainText format below also requires.
  model->setLastTargetName("Kitchen <i>Phone</i>");
  challenged();
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_TRUE(prompt->isModal());
  EXPECT_EQ(prompt->width(), MacPasswordPrompt::kWidth);
  EXPECT_EQ(prompt->title()->text(), "Password Required");
  // The quotes around the name are typographic, not ASCII.
  EXPECT_EQ(prompt->message()->text().toStdString(),
            "“Kitchen <i>Phone</i>” asks for its connection password.");
  EXPECT_EQ(prompt->message()->textFormat(), Qt::PlainText);
  EXPECT_EQ(prompt->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(prompt->passwordField()->placeholderText(), "Password");
  EXPECT_TRUE(prompt->passwordField()->hasFocus()) << "ready to type";
  EXPECT_FALSE(prompt->errorLine()->isVisible());
  EXPECT_EQ(prompt->cancelButton()->text(), "Cancel");
  EXPECT_EQ(prompt->connectButton()->text(), "Connect");
  saveShot(prompt, "password-prompt");
}

TEST_F(PasswordPromptTest, AnEmptyFieldCannotConnect) {
  challenged();
  EXPECT_FALSE(prompt->connectButton()->isEnabled());
  // Return on an empty field must neither send a response nor close the sheet.
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(responsesSent(), 0u);
  EXPECT_TRUE(prompt->isVisible());
  // Connect is enabled by keystroke: one character turns it on, deleting it turns it off again.
  QTest::keyClicks(prompt->passwordField(), "x");
  EXPECT_TRUE(prompt->connectButton()->isEnabled());
  QTest::keyClick(prompt->passwordField(), Qt::Key_Backspace);
  EXPECT_FALSE(prompt->connectButton()->isEnabled());
}

TEST_F(PasswordPromptTest, ReturnSendsThePasswordOnceAndKeepsNothing) {
  challenged();
  QTest::keyClicks(prompt->passwordField(), "sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  run();
  EXPECT_EQ(responsesSent(), 1u);
  // The last frame sent must equal the encoded command built from the same password, so the text
  // goes out unchanged.
  EXPECT_EQ(sent().back(),
            command(MessageType::cmdAuthResponse, payload::cmdAuthResponse("sesame")));
  // The field is empty, with nothing to undo back into it.
  EXPECT_TRUE(prompt->passwordField()->text().isEmpty());
  // No undo step may hold the typed password; calling undo anyway still leaves the field empty.
  EXPECT_FALSE(prompt->passwordField()->isUndoAvailable());
  prompt->passwordField()->undo();
  EXPECT_TRUE(prompt->passwordField()->text().isEmpty());
  EXPECT_FALSE(prompt->connectButton()->isEnabled());
  EXPECT_TRUE(prompt->isVisible()) << "until the phone answers";
  // The password must not appear in either the general or the camera log.
  EXPECT_EQ(logged("sesame") + cameraLogged("sesame"), 0) << "never logged";

  // Accepted: the model takes the prompt away, and the sheet goes.
  phoneSends(MessageType::authResult, {1});
  settle();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_TRUE(model->isConnected());
}

TEST_F(PasswordPromptTest, AWrongPasswordShowsTheErrorUntilTheNextTry) {
  challenged();
  QTest::keyClicks(prompt->passwordField(), "nope");
  prompt->connectButton()->click();
  // A result byte of 0 means rejected: the sheet stays, shows the error line and clears the field.
  phoneSends(MessageType::authResult, {0});
  settle();
  EXPECT_TRUE(prompt->isVisible());
  ASSERT_TRUE(prompt->errorLine()->isVisible());
  EXPECT_EQ(prompt->errorLine()->text(), "Wrong password. Try again.");
  EXPECT_TRUE(prompt->passwordField()->text().isEmpty());
  saveShot(prompt, "password-prompt-wrong");

  QTest::keyClicks(prompt->passwordField(), "sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(prompt->errorLine()->isVisible()) << "submitting clears the error at once";
  // Two responses: the rejected try and the retry.
  EXPECT_EQ(responsesSent(), 2u);
}

TEST_F(PasswordPromptTest, EscapeCancelsAndTheLinkIsNotOpenedAgain) {
  challenged();
  // The connection is taken before Escape so its cancelled flag can be read afterwards.
  test::FakeConnection& connection = connections.last();
  QTest::keyClicks(prompt->passwordField(), "half");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_TRUE(prompt->passwordField()->text().isEmpty());
  EXPECT_TRUE(connection.cancelled);
  EXPECT_EQ(responsesSent(), 0u);
  // Five seconds of simulated time pass; still only one connection made shows that cancelling
  // stops any reconnect.
  advance(5.0);
  settle();
  EXPECT_EQ(connections.made.size(), 1u) << "no reconnecting";
}

TEST_F(PasswordPromptTest, ClosingTheSheetByHandIsCancel) {
  challenged();
  // Closing the window by hand takes the same path as Escape: prompt dropped and connection
  // cancelled.
  prompt->close();
  settle();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_TRUE(connections.last().cancelled);
}

// --- the camera activation guide

class CameraGuideTest : public test::PanelTest {
 protected:
  // The window presents the guide; its closing tells the window to clear showCameraGuide.
  void openGuide() {
    place(new QWidget);
    guide = new CameraActivationGuideView(model->virtualCamera(), model->extensionSettings(),
                                          host.get());
    // Every finish of the dialog, by Done, Escape or Return, bumps closings, which stands for the
    // window clearing showCameraGuide.
    QObject::connect(guide, &QDialog::finished, [this] { ++closings; });
    guide->open();
    settle();
  }
  static bool shown(const QWidget* w) { return w->isVisible(); }

  CameraActivationGuideView* guide = nullptr;
  int closings = 0;
};

TEST_F(CameraGuideTest, TheGuideShowsWhatTheStatusCallsFor) {
  // With the extension folder present, the guide shows its settings button, as the folder-button
  // tests below confirm.
  std::filesystem::create_directories(extensionFolder);
  openGuide();
  EXPECT_EQ(guide->width(), CameraActivationGuideView::kWidth);
  EXPECT_EQ(guide->title()->text(), "Enable the Virtual Camera");

  // Idle: the steps and the buttons.
  EXPECT_TRUE(shown(guide->steps()));
  EXPECT_FALSE(shown(guide->waitingRow()));
  EXPECT_FALSE(shown(guide->success()));
  EXPECT_TRUE(shown(guide->settingsButton()));
  EXPECT_TRUE(shown(guide->doneButton()));
  ASSERT_EQ(guide->stepTexts().size(), 3u);
  EXPECT_TRUE(guide->stepTexts()[2]->text().contains("Orvanta")) << "the app's name";
  saveShot(guide, "camera-guide-idle");

  // Activating: the waiting row too. The guide follows the manager by itself.
  model->virtualCamera()->activate("test");
  settle();
  EXPECT_TRUE(shown(guide->steps()));
  EXPECT_TRUE(shown(guide->waitingRow()));
  saveShot(guide, "camera-guide-activating");

  // Failed: the steps again, no waiting row and no error text here.
  sysext::RequestError error;
  error.text = {"went wrong", {}};
  // The last request fails with this text; the checks below require that no label in the guide
  // ever shows it.
  FakeSystemExtensionManager::fail(extensions->last(), error);
  settle();
  EXPECT_TRUE(shown(guide->steps()));
  EXPECT_FALSE(shown(guide->waitingRow()));
  for (const QLabel* label : guide->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains("went wrong"));
  }

  // Active: the success message and its Done button.
  model->virtualCamera()->activate("test");
  FakeSystemExtensionManager::finish(extensions->last());
  settle();
  EXPECT_TRUE(shown(guide->success()));
  EXPECT_FALSE(shown(guide->steps()));
  EXPECT_FALSE(shown(guide->waitingRow()));
  EXPECT_FALSE(shown(guide->doneButton()));
  EXPECT_TRUE(shown(guide->successDone()));
  saveShot(guide, "camera-guide-active");
  // Reaching the active state swaps in the success view but never closes the dialog; only the user
  // does.
  EXPECT_TRUE(guide->isVisible()) << "it never closes by itself";
}

TEST_F(CameraGuideTest, ReturnClosesTheGuideOnlyOnceTheCameraIsActive) {
  openGuide();
  model->virtualCamera()->activate("test");
  settle();
  // While the camera is still activating, Return is ignored and closings stays 0.
  QTest::keyClick(guide, Qt::Key_Return);
  settle();
  EXPECT_TRUE(guide->isVisible());
  EXPECT_EQ(closings, 0);

  FakeSystemExtensionManager::finish(extensions->last());
  settle();
  // Once active, Return acts like the success Done button and closes the guide once.
  QTest::keyClick(guide, Qt::Key_Return);
  settle();
  EXPECT_FALSE(guide->isVisible());
  EXPECT_EQ(closings, 1);
}

TEST_F(CameraGuideTest, DoneAndEscapeCloseTheGuideInAnyStatus) {
  openGuide();
  guide->doneButton()->click();
  settle();
  EXPECT_FALSE(guide->isVisible());
  EXPECT_EQ(closings, 1);

  // The same dialog can be opened again after Done; Escape closes it in the idle status too.
  guide->open();
  settle();
  QTest::keyClick(guide, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(guide->isVisible());
  EXPECT_EQ(closings, 2);
}

TEST_F(CameraGuideTest, OpenSettingsOpensTheExtensionsFolderAndLeavesTheGuideOpen) {
  openGuide();
  EXPECT_FALSE(shown(guide->settingsButton())) << "nothing installed yet: nothing to open";

  std::filesystem::create_directories(extensionFolder);
  // refresh() is called so the guide looks at the folder again after it was created.
  guide->refresh();
  ASSERT_TRUE(shown(guide->settingsButton()));
  EXPECT_EQ(guide->settingsButton()->text(), "Show Extension Folder");
  guide->settingsButton()->click();
  settle();
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{extensionFolder.string()});
  EXPECT_TRUE(guide->isVisible());
  EXPECT_EQ(closings, 0);
}

// The folder button is hidden until the extension is first installed: until then the second
// step must not tell the user to press it; once it is there the step names it as it reads.
TEST_F(CameraGuideTest, TheSecondStepNamesTheFolderButtonOnlyWhileItIsThere) {
  openGuide();
  for (const bool installed : {false, true}) {
    if (installed) std::filesystem::create_directories(extensionFolder);
    for (const AppLanguage language : AppLanguage::allCases()) {
      // The system entry is skipped because it names no fixed language to compare texts in.
      if (language == AppLanguage::system) continue;
      SCOPED_TRACE(std::string(language.rawValue()) + (installed ? " installed" : " before"));
      LocalizationManager::shared()->setLanguage(language);
      guide->refresh();
      const QString button = QString::fromStdString(localized("mac.camera.guide.open_settings"));
      const QString step = guide->stepTexts()[1]->text();
      EXPECT_FALSE(step.isEmpty());
      EXPECT_EQ(shown(guide->settingsButton()), installed);
      // The second step quotes the button label exactly when the button is visible, in each
      // language.
      EXPECT_EQ(step.contains(button), installed) << step.toStdString();
      if (installed) {
        // The button text doubles any ampersand so Qt shows it literally instead of as a mnemonic;
        // undoing that gives the plain label the step quotes.
        EXPECT_EQ(
            guide->settingsButton()->text().replace(QStringLiteral("&&"), QStringLiteral("&")),
            button);
      }
    }
  }
  // English and the missing folder are restored so the saved shot shows the before-install guide
  // in English.
  LocalizationManager::shared()->setLanguage(AppLanguage::en);
  std::filesystem::remove_all(extensionFolder);
  guide->refresh();
  saveShot(guide, "camera-guide-before-install");
}

TEST_F(CameraGuideTest, TheStepsAreInTheInterfaceLanguage) {
  // The language is set before the guide is built, so its texts come out in Simplified Chinese
  // from the start.
  LocalizationManager::shared()->setLanguage(AppLanguage::zhHans);
  openGuide();
  EXPECT_EQ(guide->title()->text().toStdString(), "启用虚拟摄像头");
  EXPECT_TRUE(guide->stepTexts()[2]->text().contains("Orvanta"));
  EXPECT_EQ(guide->doneButton()->text().toStdString(), "完成");
  saveShot(guide, "camera-guide-zh-Hans");
}

}  // namespace
}  // namespace orvanta
