// Two network namespaces joined by a veth pair, each with a private dbus-daemon and
// avahi-daemon, for DNS-SD tests that must send nothing to the real network. Made as the test
// recipe says: `ip netns add`, a veth pair with 10.77.0.1/24 and 10.77.0.2/24, and in each
// namespace a mount namespace of its own (so the daemons' fixed /run paths do not collide)
// running the two daemons on a bus socket in the test's folder.
//
// Everything it starts is killed, and the namespaces deleted, when the object goes, also after
// a failed assertion. When namespaces cannot be made (not root, no iproute2, no kernel support)
// skipReason() says why.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/phone_process.h"

namespace orvanta::test {

class NetnsPair {
 public:
  struct Side {
    std::string ns;       // namespace name
    std::string veth;     // its end of the pair
    std::string address;  // 10.77.0.x
    std::filesystem::path dir;
    pid_t daemons = -1;  // process group of the shell that runs the two daemons
    std::string busAddress() const { return "unix:path=" + (dir / "bus.sock").string(); }
  };

  explicit NetnsPair(const std::filesystem::path& folder) : folder_(folder) {
    const int id = static_cast<int>(::getpid()) % 100000;
    a_ = Side{fmt::format("orvanta-a-{}", id), fmt::format("ova{}", id), "10.77.0.1",
              folder / "ns-a"};
    b_ = Side{fmt::format("orvanta-b-{}", id), fmt::format("ovb{}", id), "10.77.0.2",
              folder / "ns-b"};
    setUp();
  }

  ~NetnsPair() {
    for (Side* side : {&a_, &b_}) stopDaemons(*side);
    if (madeA_) run({"/usr/sbin/ip", "netns", "del", a_.ns});
    if (madeB_) run({"/usr/sbin/ip", "netns", "del", b_.ns});
  }

  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  const std::string& error() const { return error_; }
  bool ready() const { return skipReason_.empty() && error_.empty(); }
  const Side& a() const { return a_; }
  const Side& b() const { return b_; }

  // Runs a program to its end; its exit status (-1 when it could not start).
  int run(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    pid_t pid = spawnProcess(argv[0], args, folder_ / "commands.log", folder_ / "commands.log");
    if (pid <= 0) return -1;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // Moves the calling thread (and the threads it starts from now on) into a side's namespace.
  static bool enter(const Side& side) {
    int fd = ::open(("/run/netns/" + side.ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  std::string log() const {
    std::ifstream in(folder_ / "commands.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A system-bus configuration that listens on DIR/bus.sock and allows everything.
  static void writeDbusConfig(const std::filesystem::path& dir) {
    std::ofstream(dir / "dbus.conf") << fmt::format(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
        (dir / "bus.sock").string());
  }

 private:
  static bool executable(const char* path) { return ::access(path, X_OK) == 0; }

  void setUp() {
    if (::geteuid() != 0) {
      skipReason_ = "network namespaces need root";
      return;
    }
    for (const char* tool : {"/usr/sbin/ip", "/usr/bin/unshare", "/bin/sh", "/usr/bin/dbus-daemon",
                             "/usr/sbin/avahi-daemon"}) {
      if (!executable(tool)) {
        skipReason_ = fmt::format("{} is missing", tool);
        return;
      }
    }
    std::filesystem::create_directories(folder_);
    if (run({"/usr/sbin/ip", "netns", "add", a_.ns}) != 0) {
      skipReason_ = "cannot make a network namespace: " + log();
      return;
    }
    madeA_ = true;
    if (run({"/usr/sbin/ip", "netns", "add", b_.ns}) != 0) {
      skipReason_ = "cannot make a second network namespace: " + log();
      return;
    }
    madeB_ = true;
    if (run({"/usr/sbin/ip", "link", "add", a_.veth, "type", "veth", "peer", "name", b_.veth}) !=
        0) {
      skipReason_ = "cannot make a veth pair: " + log();
      return;
    }
    for (const Side* side : {&a_, &b_}) {
      bool ok = run({"/usr/sbin/ip", "link", "set", side->veth, "netns", side->ns}) == 0 &&
                run({"/usr/sbin/ip", "-n", side->ns, "addr", "add", side->address + "/24", "dev",
                     side->veth}) == 0 &&
                run({"/usr/sbin/ip", "-n", side->ns, "link", "set", side->veth, "up"}) == 0 &&
                run({"/usr/sbin/ip", "-n", side->ns, "link", "set", "lo", "up"}) == 0;
      if (!ok) {
        error_ = "cannot set up the veth pair: " + log();
        return;
      }
    }
    for (Side* side : {&a_, &b_}) {
      if (!startDaemons(*side)) {
        error_ = "cannot start the daemons: " + log();
        return;
      }
    }
    // Avahi clients wait for a daemon that is not there yet, but not for a bus: wait for both.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const Side* side : {&a_, &b_}) {
      while (!std::filesystem::exists(side->dir / "bus.sock")) {
        if (std::chrono::steady_clock::now() > until) {
          error_ = "the bus of " + side->ns + " did not come up";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  bool startDaemons(Side& side) {
    std::filesystem::create_directories(side.dir);
    writeDbusConfig(side.dir);
    std::ofstream(side.dir / "avahi.conf") << fmt::format(
        "[server]\nhost-name={}\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
        "[publish]\npublish-hinfo=no\npublish-workstation=no\n",
        side.ns);
    // The folder comes in as "$1", never inside the script text.
    const std::string script =
        "mount -t tmpfs none /run && mkdir -p /run/avahi-daemon /run/dbus || exit 1\n"
        "dbus-daemon --config-file=\"$1/dbus.conf\" --nofork --nopidfile &\n"
        "while [ ! -S \"$1/bus.sock\" ]; do sleep 0.02; done\n"
        "DBUS_SYSTEM_BUS_ADDRESS=\"unix:path=$1/bus.sock\" avahi-daemon -f \"$1/avahi.conf\" "
        "--no-drop-root --no-chroot --no-rlimits &\n"
        "wait\n";
    side.daemons =
        spawnProcess("/usr/sbin/ip",
                     {"netns", "exec", side.ns, "/usr/bin/unshare", "-m", "--propagation",
                      "private", "/bin/sh", "-c", script, "sh", side.dir.string()},
                     side.dir / "daemons.log", side.dir / "daemons.log", {}, /*ownGroup=*/true);
    return side.daemons > 0;
  }

  void stopDaemons(Side& side) {
    if (side.daemons <= 0) return;
    ::kill(-side.daemons, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int raw = 0;
    while (::waitpid(side.daemons, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-side.daemons, SIGKILL);
        ::waitpid(side.daemons, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The daemons themselves, should any have outlived the shell.
    ::kill(-side.daemons, SIGKILL);
    side.daemons = -1;
  }

  std::filesystem::path folder_;
  Side a_;
  Side b_;
  bool madeA_ = false;
  bool madeB_ = false;
  std::string skipReason_;
  std::string error_;
};

}  // namespace orvanta::test
