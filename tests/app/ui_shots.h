// Pictures of widgets for people to look at: <build>/ui-shots/<name>.png.
#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvanta::test {

// Uses ORVANTA_BUILD_DIR when it is set, and the current working directory otherwise, with the
// shots in a ui-shots folder beneath it.
inline std::filesystem::path uiShotsFolder() {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "ui-shots";
}

inline void saveUiShot(QWidget* widget, const std::string& name) {
  const std::filesystem::path folder = uiShotsFolder();
  std::filesystem::create_directories(folder);
  // The window grows with its content.
  QWidget* window = widget->window();
  // A window shorter than its size hint is first grown to the hint's height, and its events are
  // processed so the layout settles before the grab. The window is never shrunk and its width
  // stays as it is.
  if (window->height() < window->sizeHint().height()) {
    window->resize(window->width(), window->sizeHint().height());
    QCoreApplication::processEvents();
  }
  const QImage image = widget->grab().toImage();
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

}  // namespace orvanta::test
