#include "app/views/window_shots.h"

#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app_model.h"
#include "app/views/content_view.h"
#include "app/views/preview_area.h"
#include "app/views/video_layer_view.h"
#include "media/audio/virtual_mic_router.h"
#include "media/camera/virtual_camera_manager.h"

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
  std::error_code error;
  // The request goes first: one made while this shot is taken asks for the next.
  if (!std::filesystem::remove(folder_ / kRequest, error)) return;
  take();
}

bool WindowShots::take() {
  if (!window_ || !content_ || !window_->isVisible()) return false;
  const int n = ++taken_;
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
  if (!picture.save(QString::fromStdString(pngAside.string()), "PNG")) return false;
  if (!moveInto(pngAside, png)) return false;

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
  const auto jsonAside = folder_ / (stem + ".json.part");
  {
    std::ofstream out(jsonAside, std::ios::binary | std::ios::trunc);
    out << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    if (!out) return false;
  }
  return moveInto(jsonAside, json);
}

}  // namespace orvanta
