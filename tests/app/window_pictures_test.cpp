// Pictures of the whole window in demo mode, in English, Simplified Chinese, Arabic, German,
// Japanese, Hebrew and Hindi (long labels, other scripts, both directions), saved as PNG files
// under the build folder (ui-shots/) for a person to look at; and the window-shot
// hook that `make run` and the end-to-end test read.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/ui_shots.h"
#include "app/views/preview_area.h"
#include "app/views/video_layer_view.h"
#include "app/views/window_shots.h"
#include "app/window_fixture.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using test::WindowTest;

class WindowPictureTest : public WindowTest, public testing::WithParamInterface<const char*> {
 protected:
  // Demo mode with the demo picture in the preview.
  void showDemo() {
    demoOn();
    for (int i = 0; i < 20 && !view().preview()->displayLayer()->currentImage(); ++i) {
      advance(0.1);
      settle();
    }
  }
};

TEST_P(WindowPictureTest, TheWholeWindowInDemoMode) {
  makeWindow();
  if (std::string(GetParam()) != "en") chooseLanguage(GetParam());
  showDemo();
  ASSERT_TRUE(view().preview()->displayLayer()->currentImage()) << "the demo picture arrived";
  const QImage picture = window->grab().toImage();
  ASSERT_EQ(picture.size(), window->size() * picture.devicePixelRatio());
  std::filesystem::create_directories(test::uiShotsFolder());
  const auto file = test::uiShotsFolder() / (std::string("window-") + GetParam() + ".png");
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
  std::cout << "window picture: " << file.string() << "\n";

  // The demo picture is in the preview: its middle is not the black around it.
  PreviewArea* area = pieces().previewArea;
  const QPoint middle = area->mapTo(window.get(), area->rect().center());
  EXPECT_NE(picture.pixelColor(middle * picture.devicePixelRatio()), QColor(Qt::black));
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowPictureTest,
                         testing::Values("en", "zh-Hans", "ar", "de", "ja", "he", "hi"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(WindowTest, AWindowShotIsAPictureAndWhatTheWindowShowed) {
  makeWindow();
  demoOn();
  test::TempDir folder;
  WindowShots shots(window.get(), window->contentView(), folder.path());
  ASSERT_TRUE(shots.take());
  ASSERT_TRUE(shots.take());
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "window-1.png"));
  const QImage picture(QString::fromStdString((folder.path() / "window-2.png").string()));
  EXPECT_EQ(picture.size(), window->size() * picture.devicePixelRatio());
  std::ifstream in(folder.path() / "window-2.json");
  const auto report = nlohmann::json::parse(in);
  EXPECT_EQ(report["n"], 2);
  EXPECT_EQ(report["status"], "Demo mode");
  EXPECT_EQ(report["pill"], "Streaming");
  EXPECT_EQ(report["camera"]["status"], "active") << "the fake camera device is there";
  EXPECT_EQ(report["microphone"]["routing"], model->virtualMic().routing());
  // Nothing is left half written.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_NE(entry.path().extension(), ".part");
  }
}

TEST_F(WindowTest, AWindowShotIsTakenOnlyWhenAskedFor) {
  makeWindow();
  demoOn();
  test::TempDir folder;
  ::setenv(WindowShots::kVariable, folder.path().c_str(), 1);
  const auto shots = WindowShots::fromEnvironment(window.get(), window->contentView());
  ::unsetenv(WindowShots::kVariable);
  ASSERT_NE(shots, nullptr);
  const auto shot = [&](int n, const char* extension) {
    return folder.path() / ("window-" + std::to_string(n) + extension);
  };
  // Unasked, the window is never grabbed: each shot holds the main thread.
  QTest::qWait(2500);
  EXPECT_FALSE(std::filesystem::exists(shot(1, ".png")));
  // Each request is answered with one shot, and taken away.
  for (int n = 1; n <= 2; ++n) {
    std::ofstream(folder.path() / WindowShots::kRequest).flush();
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(shot(n, ".json")); },
                                int(std::chrono::milliseconds(test::kPatience).count())))
        << "no answer to request " << n;
    EXPECT_TRUE(std::filesystem::exists(shot(n, ".png")));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / WindowShots::kRequest));
  }
  QTest::qWait(1500);
  EXPECT_EQ(shots->taken(), 2);
  EXPECT_FALSE(std::filesystem::exists(shot(3, ".png")));
}

// A request stays until its shot is saved: a shot that fails is tried again, and one that keeps
// failing is reported, so whoever asked (scripts/run-app) never waits for a shot that will not
// come.
TEST_F(WindowTest, AWindowShotThatFailsIsTriedAgainThenReported) {
  makeWindow();
  demoOn();
  test::TempDir folder;
  WindowShots shots(window.get(), window->contentView(), folder.path());
  shots.answerRequests();
  const auto request = folder.path() / WindowShots::kRequest;
  const auto failed = folder.path() / WindowShots::kFailed;
  const auto answered = [&](const char* file) {
    return QTest::qWaitFor([&] { return std::filesystem::exists(folder.path() / file); },
                           int(std::chrono::milliseconds(test::kPatience).count()));
  };

  // Asked while the window is not shown: answered once it is.
  window->hide();
  std::ofstream(request).flush();
  QTest::qWait(300);
  window->show();
  EXPECT_TRUE(answered("window-1.json")) << "the request made while hidden was lost";
  EXPECT_FALSE(std::filesystem::exists(request));

  // A picture that cannot be written (its file's place is taken by a folder): the request is
  // tried a few times, then taken away with the reason.
  std::filesystem::create_directory(folder.path() / "window-2.png.part");
  std::ofstream(request).flush();
  ASSERT_TRUE(answered(WindowShots::kFailed)) << "the failure was never reported";
  EXPECT_FALSE(std::filesystem::exists(request));
  std::ifstream in(failed);
  std::string reason;
  std::getline(in, reason);
  EXPECT_EQ(reason,
            "the picture could not be written to " + (folder.path() / "window-2.png").string());

  // Once it can be written, the next request gets the shot the failed one did not use up.
  std::filesystem::remove(folder.path() / "window-2.png.part");
  std::ofstream(request).flush();
  EXPECT_TRUE(answered("window-2.json"));
  EXPECT_FALSE(std::filesystem::exists(failed)) << "a new request clears the old reason";
  EXPECT_EQ(shots.taken(), 2);
}

}  // namespace
}  // namespace orvanta
