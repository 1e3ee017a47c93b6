// A private X server for tests that draw with OpenGL (Qt Quick 3D through Mesa's software
// rasterizer). Xvfb chooses a free display number itself and reports it (-displayfd), so test
// programs running side by side never collide; the server is killed when the object goes, and
// also when the thread that started it dies without running the destructor (a crashed test).
// Start one per test program, from the main thread, before the QApplication:
//
//     test::PrivateXvfb xvfb;
//     if (!xvfb.ok()) ...;
//     setenv("DISPLAY", xvfb.display().c_str(), 1);
//     setenv("QT_QPA_PLATFORM", "xcb", 1);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support/child_process.h"

namespace orvanta::test {

class PrivateXvfb {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(20);

  PrivateXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // The report goes to the pipe's write end, which Xvfb must inherit.
      ::fcntl(fds[1], F_SETFD, 0);
      const int devNull = ::open("/dev/null", O_WRONLY);
      if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
      }
      const std::string reportFd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", reportFd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // The display number and a line feed, once the server accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        ok_ = !number.empty();
        break;
      }
      number += c;
    }
    ::close(fds[0]);
    if (ok_) {
      display_ = ":" + number;
    } else {
      stop();
    }
  }

  ~PrivateXvfb() { stop(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool ok() const { return ok_; }
  // ":<number>", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  void stop() {
    ok_ = false;
    if (pid_ <= 0) return;
    endChild(pid_, SIGTERM, std::chrono::seconds(5));
    pid_ = -1;
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  std::string display_;
};

}  // namespace orvanta::test
