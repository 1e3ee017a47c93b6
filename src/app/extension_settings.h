// Where the window sends the user to see the camera extension: on macOS, the Login Items and
// Extensions pane of System Settings. Linux has no such pane: the extension stand-in installs
// the extension into a folder of the user's own ($XDG_DATA_HOME/orvanta/SystemExtensions), which
// also holds its approval record when approval is required, so the app opens that folder in the
// desktop's file manager. Before the extension was first installed there is nothing to open.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/workspace/workspace.h"

namespace orvanta {

class ExtensionSettings {
 public:
  ExtensionSettings(std::shared_ptr<Workspace> workspace, std::filesystem::path folder)
      : workspace_(std::move(workspace)), folder_(std::move(folder)) {}

  // Whether there is something to open: the folder exists.
  bool available() const {
    std::error_code ec;
    return workspace_ && !folder_.empty() && std::filesystem::is_directory(folder_, ec);
  }
  // Asks the workspace to open the folder; false when there is none or the workspace refused.
  bool open() const { return available() && workspace_->open(folder_.string()); }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::shared_ptr<Workspace> workspace_;
  std::filesystem::path folder_;
};

}  // namespace orvanta
