// The real Orvanta program started twice by one user: the second start brings the first one's
// window forward and ends; starts with a root or runtime folder of their own run alongside; a
// start after the first was killed runs the app; a relaunch waits for the running app to end.
// The apps run on the offscreen platform with their places in the test's folder, without sound
// server, phone or camera extension.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_instance.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the running app writes once it has brought its window forward for process `pid`.
std::string broughtForwardBy(pid_t pid) {
  return fmt::format("another start (process {}) brought the window forward", pid);
}

// One start of the real app, its standard error kept in a file.
class App {
 public:
  App(const fs::path& folder, std::vector<std::string> environment) : err_(folder) {
    child_ = test::ChildProcess::spawn({test::buildPath("Orvanta.app/Contents/MacOS/Orvanta")},
                                       test::environmentWith(environment), false, err_);
  }
  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_->pid(); }
  std::string errors() const { return fs::exists(err_) ? test::readFile(err_) : std::string(); }
  bool said(const std::string& text) const { return errors().find(text) != std::string::npos; }
  // Its exit status once it has ended within the patience.
  std::optional<int> exitStatus() {
    const auto status = child_->waitExit(test::kPatience);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  bool running() { return !child_->waitExit(0ms); }
  void kill(int signal) { child_->kill(signal); }

 private:
  fs::path err_;
  std::unique_ptr<test::ChildProcess> child_;
};

// A place the app runs in: a root and a runtime folder.
struct Place {
  fs::path root;
  fs::path runtime;
  fs::path socket() const {
    Paths paths;
    paths.root = root;
    paths.runtime = runtime;
    return AppInstance::folder(paths) / AppInstance::kSocketName;
  }
  // Whether an app listens there (a socket file left by a killed one refuses).
  bool listens() const {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket().string();
    if (path.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "the test's folder is too deep for a socket address: " << path;
      ::close(fd);
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
};

class AppSingleInstanceTest : public testing::Test {
 protected:
  Place place(const std::string& root, const std::string& runtime) {
    Place p{temp.path() / root, temp.path() / runtime};
    fs::create_directories(p.root);
    fs::create_directories(p.runtime);
    ::chmod(p.runtime.c_str(), 0700);
    return p;
  }

  std::unique_ptr<App> start(const Place& at, std::vector<std::string> more = {}) {
    const fs::path source = std::getenv("ORVANTA_SOURCE_DIR");
    std::vector<std::string> environment = {
        "QT_QPA_PLATFORM=offscreen",
        "ORVANTA_ROOT=" + at.root.string(),
        "XDG_RUNTIME_DIR=" + at.runtime.string(),
        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
        "XDG_DATA_HOME=" + (temp.path() / "data").string(),
        "XDG_STATE_HOME=" + (temp.path() / "state").string(),
        "LANGUAGE=en",
        "PULSE_SERVER=unix:" + (temp.path() / "no-sound-server").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp.path() / "no-bus").string(),
        // The session bus library keeps 1 KB for the life of the process.
        "LSAN_OPTIONS=suppressions=" + (source / "tests/app/lsan-desktop.supp").string(),
    };
    environment.insert(environment.end(), more.begin(), more.end());
    auto app =
        std::make_unique<App>(temp.path() / fmt::format("app-{}.err", ++starts), environment);
    EXPECT_TRUE(app->started());
    return app;
  }

  // Starts the app at `at` and waits until it listens for later starts.
  std::unique_ptr<App> startFirst(const Place& at) {
    auto app = start(at);
    EXPECT_TRUE(
        test::eventually([&] { return at.listens() || !app->running(); }, test::kPatience, 20ms));
    EXPECT_TRUE(app->running()) << app->errors();
    return app;
  }

  // Starts the app at `at` once more: it hands over to `running`, which brings its window
  // forward, and ends with success.
  void expectHandedOverTo(App& running, const Place& at) {
    auto again = start(at);
    EXPECT_EQ(again->exitStatus(), 0) << again->errors();
    EXPECT_TRUE(test::eventually([&] { return running.said(broughtForwardBy(again->pid())); }))
        << running.errors();
    EXPECT_TRUE(running.running()) << running.errors();
  }

  test::TempDir temp;
  int starts = 0;
};

TEST_F(AppSingleInstanceTest, ASecondStartBringsTheFirstsWindowForwardAndEnds) {
  const Place here = place("root", "runtime");
  auto first = startFirst(here);
  auto second = start(here);
  EXPECT_EQ(second->exitStatus(), 0) << second->errors();
  EXPECT_TRUE(second->said(fmt::format("Orvanta runs already (process {})", first->pid())))
      << second->errors();
  EXPECT_TRUE(test::eventually([&] { return first->said(broughtForwardBy(second->pid())); }))
      << first->errors();
  EXPECT_TRUE(first->running());
}

TEST_F(AppSingleInstanceTest, StartsWithARootOrRuntimeFolderOfTheirOwnRunAlongside) {
  struct Case {
    const char* what;
    const char* root;
    const char* runtime;
  };
  const Case cases[] = {
      {"another root", "root-2", "runtime"},
      {"another runtime folder", "root", "runtime-2"},
  };
  const Place here = place("root", "runtime");
  auto first = startFirst(here);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Place there = place(c.root, c.runtime);
    auto alongside = startFirst(there);
    // Each answers the starts of its own place only.
    expectHandedOverTo(*alongside, there);
    EXPECT_TRUE(first->running());
  }
  expectHandedOverTo(*first, here);
  EXPECT_EQ(first->errors().find("brought the window forward"),
            first->errors().rfind("brought the window forward"))
      << "the first app was asked by a start of another place:\n"
      << first->errors();
}

TEST_F(AppSingleInstanceTest, AStartAfterTheFirstWasKilledRunsTheApp) {
  const Place here = place("root", "runtime");
  auto first = startFirst(here);
  first->kill(SIGKILL);
  ASSERT_TRUE(fs::is_socket(here.socket())) << "the killed app left no socket behind";

  ASSERT_FALSE(here.listens());

  auto next = startFirst(here);
  expectHandedOverTo(*next, here);
}

TEST_F(AppSingleInstanceTest, ARelaunchWaitsForTheRunningAppToEndAndThenRunsIt) {
  const Place here = place("root", "runtime");
  auto first = startFirst(here);
  auto relaunched = start(here, {std::string(AppInstance::kNewInstanceVariable) + "=1"});
  EXPECT_TRUE(test::eventually([&] {
    return relaunched->said("waiting for the running Orvanta to end");
  })) << relaunched->errors();
  first->kill(SIGTERM);
  EXPECT_FALSE(first->said(broughtForwardBy(relaunched->pid()))) << first->errors();
  EXPECT_TRUE(test::eventually([&] { return here.listens() || !relaunched->running(); },
                               test::kPatience, 20ms));
  EXPECT_TRUE(relaunched->running()) << relaunched->errors();
  expectHandedOverTo(*relaunched, here);
}

}  // namespace
}  // namespace orvanta
