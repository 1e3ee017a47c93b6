// Pictures of the window for people and programs that cannot look at the screen: `make run`
// without a display, and the end-to-end test. When the environment variable ORVANTA_WINDOW_SHOTS
// names a folder, the app saves there, every second:
//   window-<n>.png   the window as the screen shows it (grabbed from the display server)
//   window-<n>.json  what the window and the virtual devices showed at that moment:
//                    {"n", "status", "pill", "picture": {"x", "y", "width", "height"},
//                     "camera": {"status", "message"}, "microphone": {"routing", "defaultInput"}}
//                    ("picture": where the preview draws its picture; absent without one)
// Each file appears whole (written aside, then renamed), the picture before its description.
// Nothing happens without the variable.
#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>

class QTimer;
class QWidget;

namespace orvanta {

class AppModel;
class ContentView;

class WindowShots : public QObject {
 public:
  static constexpr const char* kVariable = "ORVANTA_WINDOW_SHOTS";

  // Shots of `window` into the folder the variable names; null without it.
  static std::unique_ptr<WindowShots> fromEnvironment(QWidget* window, ContentView* content);

  WindowShots(QWidget* window, ContentView* content, std::filesystem::path folder);
  ~WindowShots() override;

  // Saves the next shot now; false when it could not be written.
  bool take();
  int taken() const { return taken_; }

 private:
  QPointer<QWidget> window_;
  QPointer<ContentView> content_;
  std::filesystem::path folder_;
  QTimer* timer_ = nullptr;
  int taken_ = 0;
};

}  // namespace orvanta
