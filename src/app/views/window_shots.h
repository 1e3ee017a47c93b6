// Pictures of the window for people and programs that cannot look at the screen: `make run`
// without a display, and the end-to-end test. When the environment variable ORVANTA_WINDOW_SHOTS
// names a folder, the app saves a shot there each time it is asked to: by a file named
// `request` in that folder, which the app removes before it saves
//   window-<n>.png   the window as the screen shows it (grabbed from the display server)
//   window-<n>.json  what the window and the virtual devices showed at that moment:
//                    {"n", "status", "pill", "picture": {"x", "y", "width", "height"},
//                     "camera": {"status", "message"}, "microphone": {"routing", "defaultInput"}}
//                    ("picture": where the preview draws its picture; absent without one)
// Each file appears whole (written aside, then renamed), the picture before its description.
// Grabbing and encoding the picture hold the main thread for a moment, and the main thread
// feeds the microphone and the camera: so a shot is only ever taken when asked for (`make run`
// asks once, at the end), never on a timer. Nothing happens without the variable.
#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>

class QFileSystemWatcher;
class QWidget;

namespace orvanta {

class AppModel;
class ContentView;

class WindowShots : public QObject {
 public:
  static constexpr const char* kVariable = "ORVANTA_WINDOW_SHOTS";
  // The file in the folder that asks for a shot.
  static constexpr const char* kRequest = "request";

  // Shots of `window` into the folder the variable names, each when asked for; null without it.
  static std::unique_ptr<WindowShots> fromEnvironment(QWidget* window, ContentView* content);

  // Shots into `folder`, taken by take() only.
  WindowShots(QWidget* window, ContentView* content, std::filesystem::path folder);
  ~WindowShots() override;

  // From now on a request in the folder is answered with a shot; one made before is answered
  // at once.
  void answerRequests();

  // Saves the next shot now; false when it could not be written.
  bool take();
  int taken() const { return taken_; }

 private:
  void takeRequested();

  QPointer<QWidget> window_;
  QPointer<ContentView> content_;
  std::filesystem::path folder_;
  QFileSystemWatcher* watcher_ = nullptr;
  int taken_ = 0;
};

}  // namespace orvanta
