// The camera extension program of the build, for tests that run it against a temporary camera
// registry: where the program and its bundle are, an app directory around a copy of it, who
// serves the device, and guards that kill a process at the end of a test whatever happened.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support/eventually.h"

namespace orvanta::test {

inline std::filesystem::path buildDir() {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  return build != nullptr ? build : ".";
}

inline constexpr const char* kCameraExtensionID = "com.velmodine.orvanta.cameraextension";
inline constexpr const char* kCameraDeviceUID = "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE";

// The extension bundle the build puts into its app directory.
inline std::filesystem::path bundledCameraExtension() {
  return buildDir() / "Orvanta.app/Contents/Library/SystemExtensions" /
         (std::string(kCameraExtensionID) + ".systemextension");
}

inline std::filesystem::path cameraExtensionProgram() {
  return bundledCameraExtension() / "Contents/MacOS" / kCameraExtensionID;
}

// An app directory "<folder>/Orvanta.app" that carries a copy of the extension with its own
// Info.json: build `version`, the device it publishes, and `program` as its executable.
inline std::filesystem::path makeAppWithExtension(
    const std::filesystem::path& folder, const std::string& version,
    const std::string& deviceUID = kCameraDeviceUID,
    const std::filesystem::path& program = cameraExtensionProgram()) {
  namespace fs = std::filesystem;
  const fs::path app = folder / "Orvanta.app";
  const fs::path ext = app / "Contents/Library/SystemExtensions" /
                       (std::string(kCameraExtensionID) + ".systemextension");
  fs::create_directories(ext / "Contents/MacOS");
  fs::create_directories(ext / "Contents/Resources");
  std::ofstream(app / "Contents/Info.json")
      << R"({"CFBundleIdentifier": "com.velmodine.orvanta", "CFBundleVersion": ")" << version
      << "\"}";
  std::ofstream(ext / "Contents/Info.json")
      << R"({"CFBundleIdentifier": ")" << kCameraExtensionID << R"(", "CFBundleExecutable": ")"
      << kCameraExtensionID << R"(", "CFBundleVersion": ")" << version
      << R"(", "CFBundleShortVersionString": "1.0.)" << version << R"(", "OrvantaDeviceUID": ")"
      << deviceUID << "\"}";
  std::ofstream(ext / "Contents/Resources" / ("build-" + version)) << version;
  fs::copy_file(program, ext / "Contents/MacOS" / kCameraExtensionID,
                fs::copy_options::overwrite_existing);
  return app;
}

// The environment entries that point an extension at the test's registry and folders.
inline std::vector<std::string> extensionEnvironment(const std::filesystem::path& registry,
                                                     const std::filesystem::path& dataHome) {
  return {"ORVANTA_CMIO_DIR=" + registry.string(), "XDG_DATA_HOME=" + dataHome.string()};
}

// Whether a process serves the device's socket in `registry`; its pid when it does.
inline std::optional<pid_t> deviceServer(const std::filesystem::path& registry,
                                         const std::string& uid = kCameraDeviceUID) {
  const std::string path = (registry / (uid + ".sock")).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  std::optional<pid_t> pid;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

inline bool processAlive(pid_t pid) {
  // A zombie no longer runs anything: /proc names no executable for it.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && !exe.empty();
}

inline std::optional<pid_t> readPidFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid && pid > 1) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// Kills the processes it was given when it goes (whoever reaps them).
class KillOnExit {
 public:
  KillOnExit() = default;
  ~KillOnExit() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      eventually([pid] { return !processAlive(pid); });
    }
  }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  void add(pid_t pid) {
    if (pid > 1) pids_.push_back(pid);
  }
  void add(const std::optional<pid_t>& pid) {
    if (pid) add(*pid);
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace orvanta::test
