// The window's connection panel and password prompt against a real orvanta-phone over sockets
// on 127.0.0.1, with the app's engines on the Qt main queue: an address typed as a person types
// it connects and shows the phone's name; a phone with a password raises the prompt, a wrong
// answer shows the error and the right one gets frames.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <fstream>

#include "app/content_view_peer.h"
#include "app/panels/connection_panel.h"
#include "app/real_app.h"
#include "app/sheets/password_prompt.h"
#include "app/ui_shots.h"
#include "platform/net/tcp_connection.h"
#include "test_support/phone_process.h"

namespace orvanta {
namespace {

class PanelsPhoneTest : public test::RealAppTest {
 protected:
  void chooseBackends(AppBackends& backends) override {
    // Connections use real TCP sockets, with names resolved by the directory's resolver, so the
    // typed loopback address reaches the phone process.
    backends.connections = net::tcpConnectionFactory(directory->resolver());
  }

  // The phone keeps its files under the test's temporary folder; a failed start is recorded as a
  // failure, but the process is still returned so callers can print its stderr.
  std::unique_ptr<test::PhoneProcess> startPhone(std::vector<std::string> args) {
    auto phone = std::make_unique<test::PhoneProcess>(temp.path() / "phone", std::move(args));
    EXPECT_TRUE(phone->started());
    return phone;
  }

  // Types "127.0.0.1:<port>" into the address field and clicks Connect to Address.
  void connectByTypedAddress(ConnectionPanel* panel, std::uint16_t port) {
    // The blanks around the address check that the panel trims what is typed before it is parsed.
    QTest::keyClicks(panel->addressField(), QString("  127.0.0.1:%1 ").arg(port));
    panel->connectAddressButton()->click();
  }
};

TEST_F(PanelsPhoneTest, ATypedAddressConnectsToThePhoneAndShowsItsName) {
  auto phone = startPhone({"--name", "Kitchen Phone"});
  const auto port = phone->port();
  // An empty port means the phone never reported one; its stderr shows why.
  ASSERT_TRUE(port) << phone->stderrText();
  showWindow();
  ConnectionPanel* panel = connectionPanel();
  ASSERT_NE(panel, nullptr);
  connectByTypedAddress(panel, *port);

  // Connected in the model is not enough: the panel's title must also be shown and read the name
  // given with --name.
  ASSERT_TRUE(waitFor([&] {
    return model->isConnected() && panel->connectedTitle()->isVisible() &&
           panel->connectedTitle()->fullText() == "Kitchen Phone";
  })) << model->status();
  EXPECT_EQ(panel->connectButton()->text(), "Disconnect");
  EXPECT_TRUE(waitFor([&] { return model->lastVideoFrameAt() > 0; })) << "frames arrive";
  test::saveUiShot(panel, "connection-panel-real-phone");

  panel->connectButton()->click();
  EXPECT_TRUE(waitFor(
      [&] { return !model->isConnected() && panel->connectButton()->text() == "Connect"; }));
}

TEST_F(PanelsPhoneTest, APhoneWithAPasswordIsAnsweredThroughThePrompt) {
  const auto passwordFile = temp.path() / "password";
  std::ofstream(passwordFile) << "sesame\n";
  auto phone = startPhone(
      {"--name", "Locked Phone", "--password-file", passwordFile.string(), "--auth", "manual"});
  const auto port = phone->port();
  ASSERT_TRUE(port) << phone->stderrText();
  showWindow();
  ConnectionPanel* panel = connectionPanel();
  ASSERT_NE(panel, nullptr);
  connectByTypedAddress(panel, *port);
  ASSERT_TRUE(waitFor([&] { return model->authPromptVisible(); })) << model->status();

  // The window presents the prompt.
  ASSERT_TRUE(waitFor([&] { return ContentViewTestPeer::passwordPrompt(*view) != nullptr; }));
  // The QPointer turns null if the prompt is deleted, which the last wait allows for with !prompt.
  QPointer<MacPasswordPrompt> prompt =
      dynamic_cast<MacPasswordPrompt*>(ContentViewTestPeer::passwordPrompt(*view));
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(prompt->message()->text().contains("127.0.0.1:")) << "named by the typed address";
  // "open sesame" is not the file's "sesame", so this first answer is wrong; Return submits it.
  QTest::keyClicks(prompt->passwordField(), "open sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return prompt->errorLine()->isVisible(); }));
  EXPECT_EQ(prompt->errorLine()->text(), "Wrong password. Try again.");
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(model->lastVideoFrameAt(), 0) << "no frames before the right answer";

  // keyClicks adds to what the field holds, so this answer is right only if the field no longer
  // holds the wrong one.
  QTest::keyClicks(prompt->passwordField(), "sesame");
  QTest::keyClick(prompt->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return (!prompt || !prompt->isVisible()) && model->isConnected(); }))
      << model->status();
  EXPECT_EQ(ContentViewTestPeer::passwordPrompt(*view), nullptr)
      << "the window took the sheet down";
  EXPECT_TRUE(waitFor([&] { return model->lastVideoFrameAt() > 0; })) << "frames arrive";
  EXPECT_TRUE(waitFor([&] { return panel->connectedTitle()->fullText() == "Locked Phone"; }))
      << "the window redraws its sections";
}

}  // namespace
}  // namespace orvanta
