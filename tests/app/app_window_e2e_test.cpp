// The real Orvanta program in a private X server, fed by the orvanta-phone peer through the host
// override on 127.0.0.1: the window grabbed from the X server shows the phone's moving picture
// in its preview (the frame stamps the phone paints count up between grabs), and its status line
// says connected with a frame rate.
//
// The host override always uses the default port, so the test runs in a network namespace of its
// own when it may make one (root), where that port is surely free; elsewhere it needs the port
// free on this machine's loopback and skips when it is not.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "phone/frame_stamp.h"
#include "test_support/phone_process.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kDefaultPort = 52966;
// The phone's picture at its default quality and aspect (360p, 16:9).
constexpr int kPhoneWidth = 640;
constexpr int kPhoneHeight = 360;

// A network namespace of this process's own with its loopback up; false when none can be made.
bool ownNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = short(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool portFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A program started for the test, killed and reaped when the test ends.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(SIGKILL); }
  int stop(int signal, std::chrono::seconds wait = 10s) {
    if (pid <= 0) return -1;
    ::kill(pid, signal);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

std::optional<nlohmann::json> readReport(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

// The frame stamp in the preview of a window picture.
std::optional<phone::FrameStamp> stampInPreview(const fs::path& png, const nlohmann::json& report) {
  if (!report.contains("picture")) return std::nullopt;
  const QImage window(QString::fromStdString(png.string()));
  if (window.isNull()) return std::nullopt;
  const auto& at = report["picture"];
  const QRect drawn(
      int(std::lround(at["x"].get<double>())), int(std::lround(at["y"].get<double>())),
      int(std::lround(at["width"].get<double>())), int(std::lround(at["height"].get<double>())));
  // Back at the phone's size, the stamp's cells are where the phone painted them.
  const QImage picture =
      window.copy(drawn)
          .scaled(kPhoneWidth, kPhoneHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation)
          .convertToFormat(QImage::Format_RGB32);
  return phone::readStampBgra(picture.constBits(), int(picture.bytesPerLine()), picture.width(),
                              picture.height());
}

TEST(AppWindowEndToEnd, ThePhonesMovingPictureAndTheFrameRateAreInTheWindow) {
  const bool isolated = ownNetwork();
  if (!isolated && !portFree(kDefaultPort)) {
    GTEST_SKIP() << "port " << kDefaultPort << " is taken and no network namespace can be made";
  }
  test::TempDir temp;
  const fs::path build = std::getenv("ORVANTA_BUILD_DIR");
  const fs::path app = build / "Orvanta.app/Contents/MacOS/Orvanta";
  ASSERT_TRUE(fs::exists(app)) << app;

  // A private X server on a free display.
  Child xserver;
  xserver.pid = test::spawnProcess(
      "/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1400x1000x24"},
      temp.path() / "xvfb.out", temp.path() / "xvfb.err");
  ASSERT_GT(xserver.pid, 0);
  std::string display;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       display.empty() && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(temp.path() / "xvfb.out");
    std::getline(in, display);
    if (display.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";

  // The phone on the default port of the loopback.
  test::PhoneProcess phone(temp.path() / "phone", {"--port", std::to_string(kDefaultPort)});
  ASSERT_TRUE(phone.port()) << "the phone did not start";

  // The app: its places under the test's folder, the host override naming the phone, English,
  // no sound server (the microphone's router runs over no devices).
  const fs::path root = temp.path() / "root";
  fs::create_directories(root / "Users/Shared/Orvanta");
  std::ofstream(root / "Users/Shared/Orvanta/host") << "127.0.0.1\n";
  const fs::path shots = temp.path() / "shots";
  fs::create_directories(shots);
  const fs::path runtime = temp.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("ORVANTA_ROOT", root.c_str(), 1);
  ::setenv("ORVANTA_WINDOW_SHOTS", shots.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (temp.path() / "state").c_str(), 1);
  ::setenv("LANGUAGE", "en", 1);
  ::setenv("PULSE_SERVER", ("unix:" + (temp.path() / "no-sound-server").string()).c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
  // The session bus library keeps 1 KB for the life of the process.
  const fs::path source = std::getenv("ORVANTA_SOURCE_DIR");
  ::setenv("LSAN_OPTIONS",
           ("suppressions=" + (source / "tests/app/lsan-desktop.supp").string()).c_str(), 1);
  Child orvanta;
  orvanta.pid =
      test::spawnProcess(app.string(), {}, temp.path() / "app.out", temp.path() / "app.err");
  ASSERT_GT(orvanta.pid, 0);

  // Ask for shots, one after the other, until two show the connection with its frame rate and
  // the phone's picture.
  std::vector<std::pair<nlohmann::json, phone::FrameStamp>> seen;
  std::string lastStatus;
  for (int n = 1; seen.size() < 2 && n < 120;) {
    if (n > 1) std::this_thread::sleep_for(300ms);
    std::ofstream(shots / "request").flush();
    const fs::path json = shots / ("window-" + std::to_string(n) + ".json");
    std::optional<nlohmann::json> report;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !(report = readReport(json)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(report) << "no window shot " << n << "; last status: " << lastStatus;
    lastStatus = (*report)["status"].get<std::string>();
    const bool connected = lastStatus.starts_with("Connected · ") && lastStatus.ends_with(" fps");
    if (connected) {
      // A busy machine may grab the window twice before the next picture is shown: a later
      // grab counts once it shows a later frame.
      auto stamp = stampInPreview(shots / ("window-" + std::to_string(n) + ".png"), *report);
      if (stamp && (seen.empty() || stamp->frameNumber > seen[0].second.frameNumber)) {
        seen.emplace_back(*report, *stamp);
      }
    }
    ++n;
  }
  ASSERT_EQ(seen.size(), 2u) << "last status: " << lastStatus;
  EXPECT_EQ(seen[0].first["pill"], "Streaming");
  // The picture moves: a later grab showed a later frame of the phone.
  const int fps = std::atoi(lastStatus.substr(std::string("Connected · ").size()).c_str());
  EXPECT_GT(fps, 0);

  // SIGTERM quits through the app's own quit, and the app ends cleanly.
  EXPECT_EQ(orvanta.stop(SIGTERM, 30s), 0);
  phone.kill(SIGKILL);
  xserver.stop(SIGTERM);
}

}  // namespace
}  // namespace orvanta
