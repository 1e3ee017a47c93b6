// A private PipeWire desktop stack for a test binary: a session bus (WirePlumber needs one),
// pipewire, wireplumber (without it nothing is linked) and, when asked for, pipewire-pulse, all
// in a new temporary folder that serves as their XDG_RUNTIME_DIR, HOME and XDG config, state
// and data homes. Each daemon is tied to the thread that started it (see tied_daemon.h). Start
// at most one per test binary, from the main thread, and share it, e.g.
//
//     PipeWireStack& stack() { static PipeWireStack s; return s; }
//
// Clients of the stack get environment() (XDG_RUNTIME_DIR, the bus, and PULSE_SERVER with
// pipewire-pulse). A test can kill the daemons as a crash would and start them again on the
// same sockets; the bus stays.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/tied_daemon.h"

namespace orvanta::test {

class PipeWireStack {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(20);
  // Longest run of one probe of a starting daemon (pactl info, pw-cli ls): one that hangs is
  // killed and the probe tried again, within kStartTimeout.
  static constexpr auto kProbeTimeout = std::chrono::seconds(10);

  explicit PipeWireStack(bool withPulse = true) : withPulse_(withPulse) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-pw-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    for (const char* sub : {"config", "state", "data"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    const std::string bus = (dir_ / "bus").string();
    if (!bus_.start(
            {"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"},
            daemonEnvironment(), dir_ / "dbus.log") ||
        !waitFor([&] { return daemon::socketAccepts(bus); })) {
      return;
    }
    startDaemons();
  }
  ~PipeWireStack() {
    stopDaemons(SIGTERM);
    bus_.stop(SIGTERM);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PipeWireStack(const PipeWireStack&) = delete;
  PipeWireStack& operator=(const PipeWireStack&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& runtimeDir() const { return dir_; }
  // pipewire-pulse's address for PulseAudio clients ("unix:/tmp/.../pulse/native").
  std::string pulseServer() const { return "unix:" + (dir_ / "pulse/native").string(); }
  // The entries that make a client use this stack.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string(),
                                    "PIPEWIRE_RUNTIME_DIR=" + dir_.string()};
    if (withPulse_) env.push_back("PULSE_SERVER=" + pulseServer());
    return env;
  }
  // What the daemons wrote, for failure messages.
  std::string output() const {
    std::stringstream s;
    if (!startFailure_.empty()) s << startFailure_ << "\n";
    for (const char* log : {"pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
      std::ifstream in(dir_ / log);
      s << "--- " << log << "\n";
      // An empty file would put the stream in its failed state and hide the logs after it.
      if (in.peek() != std::ifstream::traits_type::eof()) s << in.rdbuf();
    }
    return s.str();
  }

  // Runs a PipeWire or PulseAudio tool (pw-cli, pactl, ...) against this stack.
  daemon::RunResult tool(std::vector<std::string> argv,
                         std::chrono::milliseconds timeout = daemon::kRunTimeout) const {
    return daemon::run(argv, environment(), timeout);
  }

  // Kills pipewire, wireplumber and pipewire-pulse as a crash would: clients lose their
  // connection, and everything made in them is gone.
  void kill() {
    stopDaemons(SIGKILL);
    ok_ = false;
  }
  // Stops pipewire-pulse (SIGSTOP) without ending it: its connections stay open, nothing is
  // answered, until it is killed or restarted.
  void freezePulse() { pulse_.freeze(); }
  // Kills the daemons and starts them again on the same sockets, as a restart of the desktop's
  // sound service does; whether they serve again. Now and then a stack killed outright comes
  // back without wireplumber's default-device metadata, or with a tool that never answers; a
  // desktop's service manager would start it again, and so does this, up to three times in all.
  bool restart() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      kill();
      startDaemons();
      if (ok_) break;
    }
    return ok_;
  }

 private:
  template <class Condition>
  static bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> daemonEnvironment() const {
    return daemon::environmentWithout(
        {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"},
        {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
         "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
         "XDG_STATE_HOME=" + (dir_ / "state").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string()});
  }

  void startDaemons() {
    ok_ = false;
    startFailure_.clear();
    const auto env = daemonEnvironment();
    const std::string core = (dir_ / "pipewire-0").string();
    std::error_code ec;
    std::filesystem::remove(core, ec);
    std::filesystem::remove(core + ".lock", ec);
    if (!pipewire_.start({"pipewire"}, env, dir_ / "pipewire.log") ||
        !waitFor([&] { return pipewire_.running() && daemon::socketAccepts(core); })) {
      startFailure_ = "pipewire did not start or its socket did not accept";
      return;
    }
    if (!wireplumber_.start({"wireplumber"}, env, dir_ / "wireplumber.log")) {
      startFailure_ = "wireplumber did not start";
      return;
    }
    if (withPulse_) {
      const std::string native = (dir_ / "pulse/native").string();
      std::filesystem::remove(native, ec);
      if (!pulse_.start({"pipewire-pulse"}, env, dir_ / "pipewire-pulse.log") || !waitFor([&] {
            return pulse_.running() && daemon::socketAccepts(native) &&
                   tool({"pactl", "info"}, kProbeTimeout).exitCode == 0;
          })) {
        startFailure_ = "pipewire-pulse did not start or did not answer pactl info";
        return;
      }
    }
    // The session manager is there once it has made the default-device metadata.
    ok_ = waitFor([&] {
      return wireplumber_.running() &&
             tool({"pw-cli", "ls", "Metadata"}, kProbeTimeout).out.find("\"default\"") !=
                 std::string::npos;
    });
    if (!ok_) startFailure_ = "wireplumber did not make the default-device metadata";
  }

  void stopDaemons(int signal) {
    pulse_.stop(signal);
    wireplumber_.stop(signal);
    pipewire_.stop(signal);
  }

  bool withPulse_;
  std::filesystem::path dir_;
  TiedDaemon bus_;
  TiedDaemon pipewire_;
  TiedDaemon wireplumber_;
  TiedDaemon pulse_;
  bool ok_ = false;
  std::string startFailure_;  // which step of the last start ran out, for output()
};

}  // namespace orvanta::test
