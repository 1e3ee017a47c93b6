// What the real app's window costs its main thread in three everyday cases, side by side in one
// run: waiting (no phone reachable: its host override names a loopback address nobody listens
// on), streaming (an ordinary orvanta-phone) and a stateless phone (orvanta-phone --fault
// no-state: picture and sound, but never its state, so the window keeps the controls faded and
// inert while the level moves). The program `Orvanta` from the assembled Orvanta.app runs with
// its window on a private X server and its microphone's modules on a private sound server;
// its camera is left off, so what is measured is the window and the stream, not the camera.
//
// Each case gets a fresh app (and peer), in folders of its own; once the phone has connected
// (or, waiting, once the app has had time to start), it settles, then the main thread's CPU
// (user + system time from /proc) is read over a fixed window, as a share of one core, with the
// whole process beside it. Rounds of the three cases alternate, so that a machine busy with other
// work weighs on each alike; each case's figure is its median over the rounds.
//
// Goals: waiting and the stateless phone each under a third of streaming. They are printed,
// never enforced: the program fails only when it cannot run.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support/bench_desktop.h"
#include "test_support/camera_extension_process.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/phone_process.h"
#include "test_support/proc_stat.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The phone's port: the app reaches a host override on this port only.
constexpr std::uint16_t kPhonePort = 52966;
constexpr auto kStartSettle = 8s;  // waiting: from the start to the measured window
constexpr auto kSettle = 4s;       // with a phone: from its connection to the measured window
constexpr auto kMeasure = 12s;
constexpr int kRounds = 3;
constexpr auto kConnectPatience = 90s;  // the app's first start builds caches
constexpr double kGoalShareOfStreaming = 1.0 / 3.0;

enum class Case { waiting, streaming, stateless };
constexpr Case kCases[] = {Case::waiting, Case::streaming, Case::stateless};

const char* nameOf(Case c) {
  switch (c) {
    case Case::waiting:
      return "waiting";
    case Case::streaming:
      return "streaming";
    case Case::stateless:
      return "stateless phone";
  }
  return "?";
}

std::string tail(const fs::path& file) { return test::logTail(file, 12); }

// A loopback address of its own (127.x.y.z), on which nothing of this machine listens.
std::string unusedLoopbackAddress() {
  std::mt19937 random(std::random_device{}());
  return fmt::format("127.{}.{}.{}", 1 + random() % 254, random() % 256, 1 + random() % 254);
}

// The processes of this user started with the run's ORVANTA_ROOT in their environment.
std::vector<pid_t> leftovers(const std::string& rootEntry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    std::ifstream environ(it->path() / "environ", std::ios::binary);
    bool ours = false;
    for (std::string entry; !ours && std::getline(environ, entry, '\0');) ours = entry == rootEntry;
    if (ours && test::processAlive(pid)) found.push_back(pid);
  }
  return found;
}

struct Figures {
  double mainThread = 0;  // % of one core
  double process = 0;
};

// One case: the peer (if any), the app, the measured window, and the end of all.
class WindowRun {
 public:
  WindowRun(const fs::path& build, Case which) : which_(which) {
    app_ = build / "Orvanta.app/Contents/MacOS/Orvanta";
    folder_ = temp_.path();
    root_ = folder_ / "root";
    runtime_ = folder_ / "run";
    for (const auto& dir : {root_ / "tmp", root_ / "Users/Shared/Orvanta", folder_ / "cmio",
                            folder_ / "home/.local/share", folder_ / "home/.config",
                            folder_ / "home/.cache", runtime_}) {
      fs::create_directories(dir);
    }
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~WindowRun() { end(); }
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  std::optional<Figures> measure(std::string& error) {
    useOwnSession();
    std::string address = unusedLoopbackAddress();
    if (which_ != Case::waiting) {
      std::vector<std::string> args = {"--name", "Bench Phone", "--channels",
                                       "2",      "--duration",  "600"};
      if (which_ == Case::stateless) args.insert(args.end(), {"--fault", "no-state"});
      auto started = test::startPhoneOnLoopback(folder_, kPhonePort, args);
      if (!started.process) {
        error = "orvanta-phone could not listen on a loopback address" +
                fmt::format("\n  its errors:\n{}", tail(started.lastFolder / "stderr.txt"));
        return std::nullopt;
      }
      phone_ = std::move(started.process);
      address = started.address;
    }
    // The host override, read by the app at start.
    std::ofstream(root_ / "Users/Shared/Orvanta/host") << address << "\n";
    appPid_ = test::spawnProcess(app_.string(), {}, folder_ / "app.out", folder_ / "app.err", {},
                                 /*ownGroup=*/true);
    if (appPid_ <= 0) {
      error = fmt::format("{} could not be started", app_.string());
      return std::nullopt;
    }
    if (phone_) {
      if (!phone_->waitForEvent({{"event", "connected"}}, kConnectPatience)) {
        error = "the app never connected to the phone" + appLog();
        return std::nullopt;
      }
      std::this_thread::sleep_for(kSettle);
    } else {
      std::this_thread::sleep_for(kStartSettle);
    }

    test::CpuTime process(appPid_);
    test::CpuTime mainThread(fmt::format("{}/task/{}", appPid_, appPid_));
    const auto processBefore = process.seconds();
    const auto mainBefore = mainThread.seconds();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const auto processAfter = process.seconds();
    const auto mainAfter = mainThread.seconds();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!processBefore || !processAfter || !mainBefore || !mainAfter || !appRunning()) {
      error = "the app ended while it was measured" + appLog();
      return std::nullopt;
    }
    if (phone_ && phone_->waitForEvent({{"event", "disconnected"}}, 0ms)) {
      error = "the phone was disconnected while it was measured" + appLog();
      return std::nullopt;
    }
    return Figures{(*mainAfter - *mainBefore) / wall * 100.0,
                   (*processAfter - *processBefore) / wall * 100.0};
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    if (appPid_ > 0) {
      test::endChild(appPid_, SIGTERM, 20s);
      ::kill(-appPid_, SIGKILL);  // anything it left in its process group
      appPid_ = -1;
    }
    phone_.reset();
    const std::string rootEntry = "ORVANTA_ROOT=" + root_.string();
    for (pid_t pid : leftovers(rootEntry)) {
      fmt::print(stderr, "  killing a leftover process {}\n", pid);
      ::kill(pid, SIGKILL);
    }
    test::eventually([&] { return leftovers(rootEntry).empty(); }, 10s, 10ms);
  }

 private:
  // A user's session of its own: without a session bus no service manager is reached.
  void useOwnSession() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("ORVANTA_ROOT", root_.c_str(), 1);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "home/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("ORVANTA_CMIO_DIR", (folder_ / "cmio").c_str(), 1);
  }

  bool appRunning() { return test::childRunning(appPid_); }
  std::string appLog() const { return test::appLogs(folder_, 12); }

  Case which_;
  test::TempDir temp_;
  fs::path app_, folder_, root_, runtime_;
  std::unique_ptr<test::PhoneProcess> phone_;
  pid_t appPid_ = -1;
  bool ended_ = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const test::BenchDesktop desktop("window cpu");
  if (!desktop.ok()) return 1;
  const fs::path& build = desktop.build();

  fmt::print(
      "window cpu: Orvanta's main thread (its window on a private X server, camera off) over "
      "{} s, as % of one core;\n  {} rounds of: waiting (no phone reachable), streaming "
      "(orvanta-phone), stateless phone (orvanta-phone --fault no-state)\n",
      std::chrono::seconds(kMeasure).count(), kRounds);
  fmt::print("load average at the start {} on {} processors{}\n", test::loadAverage(),
             std::thread::hardware_concurrency(),
             desktop.hasSound() ? "" : "; no sound server: the microphone's route is left out");

  std::vector<double> mainShares[3], processShares[3];
  bool ok = true;
  for (int round = 1; round <= kRounds && ok; ++round) {
    fmt::print("round {}:", round);
    for (Case c : kCases) {
      std::string error;
      std::optional<Figures> figures;
      {
        WindowRun run(build, c);
        figures = run.measure(error);
      }
      if (!figures) {
        fmt::print("\n{} could not be measured: {}\n", nameOf(c), error);
        ok = false;
        break;
      }
      mainShares[int(c)].push_back(figures->mainThread);
      processShares[int(c)].push_back(figures->process);
      fmt::print("  {} {:.1f} %", nameOf(c), figures->mainThread);
      std::fflush(stdout);
    }
    fmt::print("  (load {})\n", test::loadAverage());
  }
  if (!ok) {
    fmt::print(stderr, "window cpu: a case could not be measured\n");
    return 1;
  }

  fmt::print("\n{:>16}  {:>11}  {:>22}  {:>9}  {}\n", "case", "main thread", "rounds", "process",
             "main thread / streaming");
  const double streaming = median(mainShares[int(Case::streaming)]);
  for (Case c : kCases) {
    std::string rounds;
    for (double share : mainShares[int(c)]) {
      rounds += fmt::format("{}{:.1f}", rounds.empty() ? "" : " ", share);
    }
    const double share = median(mainShares[int(c)]);
    fmt::print("{:>16}  {:>9.1f} %  {:>22}  {:>7.1f} %  {}\n", nameOf(c), share, rounds,
               median(processShares[int(c)]),
               streaming > 0 ? fmt::format("{:.2f}", share / streaming) : std::string("-"));
  }
  fmt::print("load average at the end {}\n\n", test::loadAverage());
  for (Case c : {Case::waiting, Case::stateless}) {
    const double ratio = streaming > 0 ? median(mainShares[int(c)]) / streaming : 0;
    fmt::print("goal: {} under a third of streaming: {} ({:.2f})\n", nameOf(c),
               streaming > 0 && ratio < kGoalShareOfStreaming ? "goal met" : "goal not met", ratio);
  }
  return 0;
}
