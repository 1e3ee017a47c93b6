// The avatar section against the real peer: the app model built by the composition root on the
// Qt main queue, reaching an orvanta-phone process over TCP on 127.0.0.1 (no DNS-SD), the rest of
// its backends stand-ins. A hair colour picked in the sheet travels to the phone as a whole look,
// the phone applies it and reports it back, and the sheet and its preview show it from the
// model's state.
//
// Built twice: on the offscreen platform with the preview placeholder, where ThreadSanitizer
// watches the client's thread meet the main queue; and with ORVANTA_SHEET_3D on a private X
// server, where the sheet shows its real 3D preview (Qt Quick 3D through Mesa), which Qt, Mesa
// and glib keep out of ThreadSanitizer builds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/app_model_fixture.h"
#include "app/avatar_preview/avatar_rig_preview.h"
#include "app/effect_sheet/avatar_section.h"
#include "app/effect_sheet/effect_settings_sheet.h"
#include "app/effect_sheet/sheet_controls.h"
#include "app/ui_shots.h"
#include "platform/net/tcp_connection.h"
#include "platform/qt/qt_dispatcher.h"
#include "test_support/eventually.h"
#include "test_support/phone_process.h"

namespace orvanta {
namespace {

class EffectSheetPhoneTest : public test::AppModelTest {
 protected:
  void SetUp() override {
    prepare();
    qtDispatcher = std::make_shared<dispatch::QtDispatcher>();
    buildRoot(qtDispatcher, net::tcpConnectionFactory(directory->resolver()));
    // The window redraws the sheet on the model's announcements.
    model->addObserver([this](Field) {
      if (sheet) sheet->refresh();
    });
  }

  void TearDown() override {
    sheet.reset();
    std::weak_ptr<StreamClient> client = model->client();
    model.reset();
    root.reset();
    // The client's queue may hold it a moment longer; the main queue runs its last hops.
    EXPECT_TRUE(test::eventually([&] {
      QCoreApplication::processEvents();
      return client.expired();
    }));
    AppModelTest::TearDown();
  }

  // The avatar sheet, shown, with the preview of this build.
  void openAvatarSheet() {
#ifdef ORVANTA_SHEET_3D
    sheet = std::make_unique<MacEffectSettingsSheet>(model, EffectKind::avatar);
    auto* rig = dynamic_cast<AvatarRigPreview*>(sheet->avatarSection()->preview());
    ASSERT_NE(rig, nullptr) << "the sheet's own preview is the 3D one";
#else
    sheet = std::make_unique<MacEffectSettingsSheet>(
        model, EffectKind::avatar, nullptr, [](QWidget* parent) {
          return AvatarPreviewSlot::of(new AvatarPreviewPlaceholder(parent));
        });
#endif
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
#ifdef ORVANTA_SHEET_3D
    ASSERT_TRUE(rig->rendersWithOpenGL()) << "the 3D preview draws only with OpenGL";
#endif
  }

  // The look the preview shows.
  std::optional<AvatarCustomization> previewLook() {
    QWidget* preview = sheet->avatarSection()->preview();
    if (auto* rig = dynamic_cast<AvatarRigPreview*>(preview)) {
      if (!rig->shownRig()) return std::nullopt;
      EXPECT_EQ(rig->shownRig(), rig->coordinator()->rig()) << "the 3D nodes show the newest rig";
      return rig->shownRig()->customization();
    }
    return dynamic_cast<AvatarPreviewPlaceholder&>(*preview).look();
  }

  // Runs the Qt event loop (the model's main queue) until `condition` holds.
  template <class Condition>
  bool pumpUntil(Condition condition) {
    return test::eventually([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return condition();
    });
  }

  std::shared_ptr<dispatch::QtDispatcher> qtDispatcher;
  std::unique_ptr<MacEffectSettingsSheet> sheet;
};

TEST_F(EffectSheetPhoneTest, APickedHairColourReachesThePhoneWhichReportsTheNewLookBack) {
  test::PhoneProcess phone(temp.path() / "phone", {"--name", "Desk Phone"});
  ASSERT_TRUE(phone.started());
  const std::optional<std::uint16_t> port = phone.port();
  ASSERT_TRUE(port) << phone.stderrText();

  // Started as the window starts it (the phone's callbacks are installed then).
  model->start();
  model->connect(net::Endpoint::hostPort("127.0.0.1", *port));
  ASSERT_TRUE(pumpUntil([&] { return model->state().has_value(); })) << phone.stderrText();

  ASSERT_NO_FATAL_FAILURE(openAvatarSheet());
  const AvatarCustomization reported = model->currentAvatarCustomization();
  ASSERT_EQ(sheet->avatarSection()->capturedLook(), reported);
  ASSERT_EQ(previewLook(), reported);

  // A hair colour the phone does not show yet.
  const AvatarHairColor colour = reported.hairColor == AvatarHairColor::auburn
                                     ? AvatarHairColor::blond
                                     : AvatarHairColor::auburn;
  const AvatarSection::Group* hair = nullptr;
  for (const auto& group : sheet->avatarSection()->groups()) {
    if (group.labelKey == "avatar.color.hair") hair = &group;
  }
  ASSERT_NE(hair, nullptr);
  ColorSwatch* swatch = hair->swatches.at(std::size_t(AvatarHairColor::Value(colour)));
  sheet->avatarSection()->customizationArea()->ensureWidgetVisible(swatch);
  QTest::mouseClick(swatch, Qt::LeftButton, {}, swatch->rect().center());

  AvatarCustomization picked = reported;
  picked.hairColor = colour;
  // The phone received the whole look, with only the hair colour changed.
  const auto received = phone.waitForEvent(
      {{"event", "command"}, {"type", "cmdSetAvatarCustomization"}}, test::kPatience);
  ASSERT_TRUE(received) << phone.stderrText();
  EXPECT_EQ(AvatarCustomization::decode(received->value("text", "")), picked) << received->dump();

  // It reports the look back: the model's state carries it, and the pickers and the preview
  // show it.
  ASSERT_TRUE(pumpUntil([&] { return model->currentAvatarCustomization() == picked; }));
  EXPECT_EQ(AvatarCustomization::decode(model->state()->avatarCustomization), picked);
  ASSERT_TRUE(pumpUntil([&] { return swatch->isChecked(); }));
  EXPECT_EQ(sheet->avatarSection()->capturedLook(), picked);
  EXPECT_EQ(previewLook(), picked);

#ifdef ORVANTA_SHEET_3D
  // The sheet with its 3D preview, with the window's other pictures.
  sheet->adjustSize();
  QCoreApplication::processEvents();
  test::saveUiShot(sheet.get(), "effect-sheet-avatar-3d");
#endif
}

}  // namespace
}  // namespace orvanta
