// The desktop the app benchmarks run the real app on: the app and the phone peer checked built,
// a private X server (DISPLAY, xcb) and the virtual microphone's modules on a private sound server
// (PULSE_SERVER), so that the phone's sound takes the road it takes for a user. Without a sound
// server the benchmark still runs and says so.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/pulse_audio_system.h"
#include "test_support/child_process.h"
#include "test_support/phone_process.h"
#include "test_support/private_xvfb.h"
#include "test_support/pulse_server.h"

namespace orvanta::test {

class BenchDesktop {
 public:
  // `name` begins the messages of what could not be had.
  explicit BenchDesktop(const std::string& name) {
    build_ = useBenchBuildTree();
    for (const auto& program : {build_ / "Orvanta.app/Contents/MacOS/Orvanta", phoneBinary()}) {
      if (!std::filesystem::exists(program)) {
        fmt::print(stderr, "{}: {} is not built\n", name, program.string());
        return;
      }
    }
    if (!xvfb_.ok()) {
      fmt::print(stderr, "{}: no private X server (is Xvfb installed?)\n", name);
      return;
    }
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (pulse_.ok()) {
      ::setenv("PULSE_SERVER", pulse_.server().c_str(), 1);
      audio::PulseAudioOptions options;
      options.server = pulse_.server();
      sound_ = audio::PulseAudioSystem::create(options);
      if (sound_ && (!sound_->waitUntilReady(std::chrono::seconds(20)) ||
                     !VirtualMicDriver(sound_).install())) {
        sound_.reset();
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::filesystem::path& build() const { return build_; }
  // Whether the microphone's modules are on a private sound server.
  bool hasSound() const { return sound_ != nullptr; }

 private:
  bool ok_ = false;
  std::filesystem::path build_;
  PrivateXvfb xvfb_;
  PulseServer pulse_;
  std::shared_ptr<audio::PulseAudioSystem> sound_;
};

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// The last `lines` lines of a program's log, indented, for error messages.
inline std::string logTail(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const auto& line : kept) out += "    | " + line + "\n";
  return out.empty() ? "    (empty)\n" : out;
}

// Whether the child `pid` still runs; once it has ended (and is reaped here) `pid` becomes -1.
inline bool childRunning(pid_t& pid) {
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

// The app's output and errors in `folder` (app.out, app.err), for error messages.
inline std::string appLogs(const std::filesystem::path& folder, std::size_t lines) {
  return fmt::format("\n  the app's output:\n{}  its errors:\n{}",
                     logTail(folder / "app.out", lines), logTail(folder / "app.err", lines));
}

}  // namespace orvanta::test
