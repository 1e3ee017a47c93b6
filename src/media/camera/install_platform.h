// What the platform says about where the app is installed and what it may do there: the
// Applications folder, the app sandbox and the right to install system extensions. The virtual
// camera's installation checks and its copy into the Applications folder ask this.
#pragma once

#include <filesystem>

#include "platform/bundle.h"

namespace orvanta {

class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;
  // The folder applications are installed in.
  virtual std::filesystem::path applicationsFolder(const Bundle& app) const = 0;
  // Whether the app runs inside an app sandbox.
  virtual bool isSandboxed() const = 0;
  // Whether the app may ask the system to install its extensions.
  virtual bool hasInstallEntitlement(const Bundle& app) const = 0;
};

// The answers on Linux:
//  - applicationsFolder: the folder that holds the running app directory. The extension
//    stand-in installs the extension from wherever the app directory is, so no folder is
//    special: the app always counts as installed where it runs.
//  - isSandboxed: false. There is no app sandbox with a container home folder; the app uses the
//    user's own folders.
//  - hasInstallEntitlement: true. Programs carry no entitlements, and the stand-in installs an
//    extension for the user who runs the app without asking for one.
class LinuxInstallPlatform final : public InstallPlatform {
 public:
  std::filesystem::path applicationsFolder(const Bundle& app) const override {
    auto folder = app.root().lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    return folder.parent_path();
  }
  bool isSandboxed() const override { return false; }
  bool hasInstallEntitlement(const Bundle&) const override { return true; }
};

}  // namespace orvanta
