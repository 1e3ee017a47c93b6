// An independent program reading a PipeWire camera: GStreamer's pipewiresrc, run as
//
//     gst-launch-1.0 -q pipewiresrc target-object=NODE ! video/x-raw,format=BGRA,width=W,height=H
//                    ! fdsink fd=1
//
// under `setpriv --pdeathsig KILL` (it dies with the thread that started it). A thread reads its
// raw pictures from the pipe and keeps a summary of each: the phone's stamp when one is
// readable, whether the picture is black (every pixel 0, 0, 0 with alpha 255: opaque, as the
// camera sends it), and a few pixels.
// Link orvanta_frame_stamp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/frame_stamp.h"
#include "platform/media/core_media.h"
#include "test_support/tied_daemon.h"

namespace orvanta::test {

class PipeWireCameraConsumer {
 public:
  struct Pixel {
    std::uint8_t b = 0, g = 0, r = 0, a = 0;
  };
  struct Frame {
    std::int64_t arrivedNanos = 0;  // the host clock when the whole picture was read
    std::optional<phone::FrameStamp> stamp;
    bool black = false;
    Pixel centre, top, left;  // the middle, the middle of row 4, the middle of column 4
  };

  // env: the stack's client environment (PipeWireStack::environment()).
  PipeWireCameraConsumer(const std::vector<std::string>& env, const std::string& target, int width,
                         int height, const std::filesystem::path& stderrFile)
      : width_(width), height_(height) {
    const std::string gst = daemon::findProgram("gst-launch-1.0");
    const std::string setpriv = daemon::findProgram("setpriv");
    if (gst.empty() || setpriv.empty()) return;
    const std::vector<std::string> argv = {
        setpriv,
        "--pdeathsig",
        "KILL",
        "--",
        gst,
        "-q",
        "pipewiresrc",
        "target-object=" + target,
        "!",
        "video/x-raw,format=BGRA,width=" + std::to_string(width) +
            ",height=" + std::to_string(height),
        "!",
        "fdsink",
        "fd=1"};
    const auto environment = daemon::environmentWithout({}, env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A picture is megabytes: a larger pipe takes it in a few reads instead of dozens.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    out_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~PipeWireCameraConsumer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  PipeWireCameraConsumer(const PipeWireCameraConsumer&) = delete;
  PipeWireCameraConsumer& operator=(const PipeWireCameraConsumer&) = delete;

  bool started() const { return pid_ > 0; }

  // Ends the program as a crash would, and the reading.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<Frame> frames(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    return {frames_.begin() + std::ptrdiff_t(std::min(from, frames_.size())), frames_.end()};
  }
  // Waits until `done` holds for the pictures received from `from` on.
  bool waitFor(std::size_t from, const std::function<bool(const std::vector<Frame>&)>& done,
               std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return done(
          {frames_.begin() + std::ptrdiff_t(std::min(from, frames_.size())), frames_.end()});
    });
  }
  // Waits for `n` more pictures than `from` that satisfy `want`.
  bool waitForPictures(std::size_t from, std::size_t n,
                       const std::function<bool(const Frame&)>& want,
                       std::chrono::milliseconds limit) const {
    return waitFor(
        from,
        [&](const std::vector<Frame>& f) {
          return std::size_t(std::count_if(f.begin(), f.end(), want)) >= n;
        },
        limit);
  }

 private:
  void read() {
    const std::size_t size = std::size_t(width_) * std::size_t(height_) * 4;
    std::vector<std::uint8_t> picture(size);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(out_, picture.data() + have, size - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += std::size_t(n);
      if (have < size) continue;
      have = 0;
      Frame f;
      f.arrivedNanos = media::hostTimeNanos();
      const int stride = 4 * width_;
      f.stamp = phone::readStampBgra(picture.data(), stride, width_, height_);
      // Every pixel of a black picture is (0, 0, 0, 255); a sparse probe of whole pixels tells.
      const auto opaqueBlack = [&](std::size_t pixel) {
        const std::uint8_t* p = picture.data() + 4 * pixel;
        return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0xFF;
      };
      const std::size_t pixels = size / 4;
      f.black = opaqueBlack(pixels / 2) && opaqueBlack(pixels - 1);
      for (std::size_t i = 0; i < pixels && f.black; i += 1031) f.black = opaqueBlack(i);
      const auto at = [&](int x, int y) {
        const std::uint8_t* p = picture.data() + std::size_t(y) * std::size_t(stride) + 4 * x;
        return Pixel{p[0], p[1], p[2], p[3]};
      };
      f.centre = at(width_ / 2, height_ / 2);
      f.top = at(width_ / 2, 4);
      f.left = at(4, height_ / 2);
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
      }
      changed_.notify_all();
    }
  }

  int width_;
  int height_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Frame> frames_;
};

}  // namespace orvanta::test
