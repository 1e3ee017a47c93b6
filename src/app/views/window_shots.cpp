#include "app/views/window_shots.h"

#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app_model.h"
#include "app/views/content_view.h"
#include "app/views/preview_area.h"
#include "app/views/video_layer_view.h"
#include "media/audio/virtual_mic_router.h"
#include "media/camera/virtual_camera_manager.h"
#include "platform/atomic_file.h"

namespace orvanta {

namespace {

std::string cameraStatus(VirtualCameraManager::Status::Kind kind) {
  switch (kind) {
    case VirtualCameraManager::Status::Kind::failed:
      return "failed";
    case VirtualCameraManager::Status::Kind::idle:
      return "idle";
    case VirtualCameraManager::Status::Kind::activating:
      return "activating";
    case VirtualCameraManager::Status::Kind::active:
      return "active";
  }
  return "unknown";
}

bool moveInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return !error;
}

}  // namespace

std::unique_ptr<WindowShots> WindowShots::fromEnvironment(QWidget* window, ContentView* content) {
  const char* folder = std::getenv(kVariable);
  if (folder == nullptr || *folder == '\0') return nullptr;
  auto shots = std::make_unique<WindowShots>(window, content, folder);
  shots->answerRequests();
  return shots;
}

WindowShots::WindowShots(QWidget* window, ContentView* content, std::filesystem::path folder)
    : window_(window), content_(content), folder_(std::move(folder)) {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
}

WindowShots::~WindowShots() = default;

void WindowShots::answerRequests() {
  if (watcher_ != nullptr) return;
  // The folder's changes come from the kernel (inotify): nothing is polled.
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(QString::fromStdString(folder_.string()));
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { takeRequested(); });
  // A request made before the window was there; once the event loop runs, the window is shown.
  QTimer::singleShot(0, this, [this] { takeRequested(); });
}

void WindowShots::takeRequested() {
  // The folder changes with every file a shot writes; a failed attempt waits for its timer.
  if (retryDue_) return;
  std::error_code error;
  if (!std::filesystem::exists(folder_ / kRequest, error)) return;
  if (attempts_ == 0) std::filesystem::remove(folder_ / kFailed, error);
  ++attempts_;
  const std::optional<std::string> failure = save();
  if (!failure) {
    // Only now: a request taken away before the shot was saved would leave its asker waiting
    // for a shot that never comes.
    attempts_ = 0;
    std::filesystem::remove(folder_ / kRequest, error);
    return;
  }
  if (attempts_ < kAttempts) {
    retryDue_ = true;
    QTimer::singleShot(kRetryMilliseconds, this, [this] {
      retryDue_ = false;
      takeRequested();
    });
    return;
  }
  // Given up: the asker hears why instead of waiting.
  attempts_ = 0;
  writeFileAtomically(folder_ / kFailed, *failure + '\n', 0644);
  std::filesystem::remove(folder_ / kRequest, error);
}

bool WindowShots::take() { return !save(); }

std::optional<std::string> WindowShots::save() {
  if (!window_ || !content_) return "the window is gone";
  if (!window_->isVisible()) return "the window is not shown";
  // The number is used up only by a shot that was saved: the next attempt takes the same one.
  const int n = taken_ + 1;
  // What the display server shows, where there is one; else what the window draws.
  QPixmap picture;
  if (QScreen* screen = window_->screen();
      screen != nullptr && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    picture = screen->grabWindow(window_->winId());
  }
  if (picture.isNull()) picture = window_->grab();

  const std::string stem = "window-" + std::to_string(n);
  const auto png = folder_ / (stem + ".png");
  const auto pngAside = folder_ / (stem + ".png.part");
  if (!picture.save(QString::fromStdString(pngAside.string()), "PNG") || !moveInto(pngAside, png)) {
    return "the picture could not be written to " + png.string();
  }

  const AppModel& model = *content_->model();
  nlohmann::json report;
  report["n"] = n;
  report["status"] = model.status();
  const auto& pieces = content_->pieces();
  report["pill"] =
      pieces.previewArea != nullptr ? pieces.previewArea->pill()->text().toStdString() : "";
  // Where the preview draws the current picture, in the window's coordinates.
  if (VideoLayerView* preview = content_->preview(); preview != nullptr && preview->isVisible()) {
    const QRectF drawn = preview->pictureRect();
    if (!drawn.isEmpty()) {
      const QPointF at = preview->mapTo(window_, drawn.topLeft());
      report["picture"] = {
          {"x", at.x()}, {"y", at.y()}, {"width", drawn.width()}, {"height", drawn.height()}};
    }
  }
  if (const auto& camera = model.virtualCamera()) {
    report["camera"] = {{"status", cameraStatus(camera->status().kind())},
                        {"message", camera->status().message()}};
  }
  VirtualMicRouter& router = model.virtualMic();
  std::string defaultInput;
  if (const auto& audio = router.audioSystem()) {
    if (auto device = audio->defaultInputDevice()) {
      defaultInput = audio->deviceName(*device).value_or("");
    }
  }
  report["microphone"] = {{"routing", router.routing()}, {"defaultInput", defaultInput}};
  const auto json = folder_ / (stem + ".json");
  if (!writeFileAtomically(
          json, report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n',
          0644)) {
    return "the description could not be written to " + json.string();
  }
  taken_ = n;
  return std::nullopt;
}

}  // namespace orvanta
