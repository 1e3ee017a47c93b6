// A private sound server for a test binary that speaks the PulseAudio protocol, and a plain
// recorder of one of its sources.
//
// PulseServer starts either `pulseaudio` or a private PipeWire stack with pipewire-pulse (the
// default sound server of current desktops), chosen by the environment variable
// ORVANTA_SOUND_SERVER ("pulseaudio", the default, or "pipewire"): the build registers every
// test that uses a server once for each. Tests keep to what holds on both (no PulseAudio-only
// modules, no driver column, no module order).
//
// `pulseaudio` runs with no configuration of its own (-n), its native-protocol socket in a new
// temporary folder that also serves as its XDG_RUNTIME_DIR and HOME; the PipeWire stack is the
// one of pipewire_stack.h. Either is waited for (boundedly) until it answers. A test can kill it
// as a crash would and start a new one on the same socket. The server is killed when the object
// goes, and also when the thread that made it dies without running the destructor (a crashed
// test), so no server outlives its test. Start at most one per test binary, from the main
// thread, e.g.
//
//     PulseServer& server() { static PulseServer s; return s; }
//
// PulseRecorder records 32-bit float samples from a source with the simple client API on a
// thread of its own (link PkgConfig::LIBPULSE_SIMPLE).
#pragma once

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/pipewire_stack.h"
#include "test_support/read_file.h"
#include "test_support/tied_daemon.h"

namespace orvanta::test {

namespace pulse_detail {
using daemon::findProgram;
using daemon::run;
using daemon::RunResult;
}  // namespace pulse_detail

enum class SoundServerKind { pulseaudio, pipewire };

// The server the build asked this run of the test to use.
inline SoundServerKind soundServerUnderTest() {
  const char* kind = ::getenv("ORVANTA_SOUND_SERVER");
  return kind != nullptr && std::string(kind) == "pipewire" ? SoundServerKind::pipewire
                                                            : SoundServerKind::pulseaudio;
}

class PulseServer {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(15);

  explicit PulseServer(SoundServerKind kind = soundServerUnderTest()) : kind_(kind) {
    if (kind_ == SoundServerKind::pipewire) {
      stack_ = std::make_unique<PipeWireStack>(true);
      if (stack_->runtimeDir().empty()) return;
      dir_ = stack_->runtimeDir();
      socket_ = (dir_ / "pulse/native").string();
      ok_ = stack_->ok();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-pulse-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return;
      dir_ = tmpl;
      ::chmod(dir_.c_str(), 0700);
      socket_ = (dir_ / "pa.sock").string();
      logFile_ = (dir_ / "server.log").string();
      start();
    }
    ::setenv("PULSE_SERVER", server().c_str(), 1);
  }

  ~PulseServer() {
    daemon_.stop(SIGTERM);
    stack_.reset();
    if (!dir_.empty() && kind_ == SoundServerKind::pulseaudio) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  SoundServerKind kind() const { return kind_; }
  bool isPipeWire() const { return kind_ == SoundServerKind::pipewire; }
  bool ok() const { return ok_; }
  // The server address for clients ("unix:/tmp/.../pa.sock").
  std::string server() const { return "unix:" + socket_; }
  const std::filesystem::path& runtimeDir() const { return dir_; }
  // What the server wrote, for failure messages.
  std::string output() const {
    if (stack_) return stack_->output();
    return readFile(logFile_);
  }

  // Runs pactl against this server.
  pulse_detail::RunResult pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return pulse_detail::run(args, {"PULSE_SERVER=" + server()});
  }
  // pactl's one line of answer, without its line feed.
  std::string pactlLine(std::vector<std::string> args) const {
    std::string out = pactl(std::move(args)).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The server's default source and sink, by name ("" when pactl cannot say).
  std::string defaultSource() const { return pactlLine({"get-default-source"}); }
  std::string defaultSink() const { return pactlLine({"get-default-sink"}); }

  // Kills the server as a crash would (SIGKILL): its clients lose their connection and its
  // modules are gone.
  void kill() {
    ok_ = false;
    if (stack_) {
      stack_->kill();
    } else {
      daemon_.stop(SIGKILL);
    }
  }
  // Stops the server (SIGSTOP) without ending it: connections stay open, nothing is answered,
  // until it is killed or restarted.
  void freeze() {
    if (stack_) {
      stack_->freezePulse();
    } else {
      daemon_.freeze();
    }
  }
  // What WirePlumber keeps of the default devices, as its state file says (empty on
  // PulseAudio): the choices it gives back after a restart. It saves a choice a moment after it
  // is made.
  std::string wirePlumberDefaults() const {
    if (!stack_) return {};
    return readFile(dir_ / "state" / "wireplumber" / "default-nodes");
  }
  // Writes WirePlumber's state file of default devices (nothing on PulseAudio), for a server
  // that is down: the restarted WirePlumber gives back what it says.
  void setWirePlumberDefaults(const std::string& text) const {
    if (!stack_) return;
    const auto folder = dir_ / "state" / "wireplumber";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "default-nodes", std::ios::trunc) << text;
  }
  // Starts a new server on the same socket (killing the running one first), as a restart of the
  // sound server does; whether it accepts connections.
  bool restart() {
    if (stack_) {
      ok_ = stack_->restart();
      return ok_;
    }
    kill();
    start();
    return ok_;
  }

 private:
  void start() {
    ok_ = false;
    const std::vector<std::string> argv = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
    };
    const auto env = daemon::environmentWithout(
        {"PULSE_SERVER"}, {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string()});
    if (!daemon_.start(argv, env, logFile_)) return;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!daemon_.running()) return;  // it exited
      if (daemon::socketAccepts(socket_)) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  SoundServerKind kind_;
  std::filesystem::path dir_;
  std::string socket_;
  std::string logFile_;
  TiedDaemon daemon_;
  std::unique_ptr<PipeWireStack> stack_;
  bool ok_ = false;
};

// Records a source as interleaved 32-bit float frames, from construction until stop().
class PulseRecorder {
 public:
  struct Block {
    std::chrono::steady_clock::time_point received;  // when the block arrived
    std::size_t firstFrame = 0;                      // its position in the recording
  };

  PulseRecorder(const std::string& server, const std::string& source, std::uint32_t rate,
                std::uint8_t channels, std::uint32_t blockFrames = 240)
      : channels_(channels), blockFrames_(blockFrames) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(blockFrames * pa_frame_size(&spec));
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "orvanta-test-recorder", PA_STREAM_RECORD,
                            source.c_str(), "record", &spec, nullptr, &attr, &error);
    if (stream_ == nullptr) {
      error_ = pa_strerror(error);
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~PulseRecorder() {
    stop();
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  bool ok() const { return stream_ != nullptr; }
  const std::string& error() const { return error_; }

  // Ends the recording (within one block).
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Frames recorded so far.
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / channels_;
  }
  // The recording so far, interleaved.
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<Block> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }

 private:
  void loop() {
    std::vector<float> block(std::size_t(blockFrames_) * channels_);
    while (running_) {
      int error = 0;
      if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &error) < 0) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      blocks_.push_back(Block{now, samples_.size() / channels_});
      samples_.insert(samples_.end(), block.begin(), block.end());
    }
  }

  std::uint8_t channels_;
  std::uint32_t blockFrames_;
  pa_simple* stream_ = nullptr;
  std::string error_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<Block> blocks_;
};

}  // namespace orvanta::test
