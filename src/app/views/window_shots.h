// Pictures of the window for people and programs that cannot look at the screen: `make run`
// without a display, and the end-to-end test. When the environment variable ORVANTA_WINDOW_SHOTS
// names a folder, the app saves a shot there each time it is asked to: by a file named
// `request` in that folder, which the app removes once the shot is saved
//   window-<n>.png   the window as the screen shows it (grabbed from the display server)
//   window-<n>.json  what the window and the virtual devices showed at that moment:
//                    {"n", "status", "pill", "picture": {"x", "y", "width", "height"},
//                     "camera": {"status", "message"}, "microphone": {"routing", "defaultInput"}}
//                    ("picture": where the preview draws its picture; absent without one)
// Each file appears whole (written aside, then renamed), the picture before its description. A
// shot that cannot be taken (the window not shown yet, a file that cannot be written) is tried
// again every kRetryMilliseconds, kAttempts times in all; then the request is removed and
// `failed` says why, so that whoever asked does not wait in vain. A request made while a shot is
// taken is answered by that shot.
// Grabbing and encoding the picture hold the main thread for a moment, and the main thread
// feeds the microphone and the camera: so a shot is only ever taken when asked for (`make run`
// asks once, at the end), never on a timer. Nothing happens without the variable.
#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  // The file that says why the last request got no shot (one line); removed when a shot is
  // saved or a new request is tried.
  static constexpr const char* kFailed = "failed";
  static constexpr int kAttempts = 5;
  static constexpr int kRetryMilliseconds = 1000;

  // Shots of `window` into the folder the variable names, each when asked for; null without it.
  static std::unique_ptr<WindowShots> fromEnvironment(QWidget* window, ContentView* content);

  // Shots into `folder`, taken by take() only.
  WindowShots(QWidget* window, ContentView* content, std::filesystem::path folder);
  ~WindowShots() override;

  // From now on a request in the folder is answered with a shot; one made before is answered
  // at once.
  void answerRequests();

  // Saves the next shot now; false when it could not be taken or written.
  bool take();
  int taken() const { return taken_; }

 private:
  void takeRequested();
  // Saves the next shot; why not, when it could not.
  std::optional<std::string> save();

  QPointer<QWidget> window_;
  QPointer<ContentView> content_;
  std::filesystem::path folder_;
  QFileSystemWatcher* watcher_ = nullptr;
  int taken_ = 0;
  // Attempts made at the request waiting, and whether the next one waits for its timer.
  int attempts_ = 0;
  bool retryDue_ = false;
};

}  // namespace orvanta
