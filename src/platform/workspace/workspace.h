// The desktop's workspace: opening a file, folder or web address with the user's preferred
// application, and starting an application from its app directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace orvanta {

class Workspace {
 public:
  struct OpenConfiguration {
    // Start another instance even when the application already runs. The system workspace
    // starts a new process either way; with this set it tells the app so
    // (AppInstance::kNewInstanceVariable), and the new instance waits for the running one to end
    // rather than bringing its window forward.
    bool createsNewApplicationInstance = false;
  };

  virtual ~Workspace() = default;

  // Opens an absolute file or folder path, or an address with a scheme ("https://...").
  // False when the target is refused or could not be handed to the opener.
  virtual bool open(const std::string& target) = 0;

  // Starts the application of the app directory `bundle` (Contents/MacOS/<CFBundleExecutable>).
  // `completion` runs on `queue` once the new process runs (true) or could not be started
  // (false).
  virtual void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                               dispatch::QueuePtr queue,
                               std::function<void(bool started)> completion) = 0;
};

// The desktop's own workspace: xdg-open for files and addresses, posix_spawn for applications.
class SystemWorkspace final : public Workspace {
 public:
  // opener: the program that opens files and addresses (a bare name is looked up on PATH).
  explicit SystemWorkspace(std::string opener = "xdg-open");

  bool open(const std::string& target) override;
  void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                       dispatch::QueuePtr queue,
                       std::function<void(bool started)> completion) override;

  // Whether `target` may be handed to the opener: an absolute path or an address with a
  // scheme, without control characters. Nothing that could read as an option gets through.
  static bool isOpenableTarget(const std::string& target);
  // The executable of the app directory `bundle`, when its name is a plain file name.
  static std::optional<std::filesystem::path> applicationExecutable(
      const std::filesystem::path& bundle);

 private:
  std::string opener_;
};

}  // namespace orvanta
