// A private PulseAudio server for a test binary, and a plain recorder of one of its sources.
//
// PulseServer starts `pulseaudio` with no configuration of its own (-n), its native-protocol
// socket in a new temporary folder that also serves as its XDG_RUNTIME_DIR and HOME, and waits
// (boundedly) until the socket accepts connections. A test can kill it as a crash would and start
// a new one on the same socket. The server is killed when the object goes,
// and also when the thread that made it dies without running the destructor (a crashed test), so
// no server outlives its test. Start at most one per test binary, from the main thread, e.g.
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta::test {

namespace pulse_detail {

// The full path of a program found on PATH, or empty.
inline std::string findProgram(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a program with a fixed argument list and extra environment entries; its exit code and
// standard output. No shell is involved.
struct RunResult {
  int exitCode = -1;
  std::string out;
};
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  if (argv.empty()) return result;
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return result;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> argp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace pulse_detail

class PulseServer {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(15);
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  PulseServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-pulse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    socket_ = (dir_ / "pa.sock").string();
    logFile_ = (dir_ / "server.log").string();
    start();
    ::setenv("PULSE_SERVER", server().c_str(), 1);
  }

  ~PulseServer() {
    stop(SIGTERM);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  // The server address for clients ("unix:/tmp/.../pa.sock").
  std::string server() const { return "unix:" + socket_; }
  const std::filesystem::path& runtimeDir() const { return dir_; }
  // What the server wrote, for failure messages.
  std::string output() const {
    std::ifstream in(logFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs pactl against this server.
  pulse_detail::RunResult pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return pulse_detail::run(args, {"PULSE_SERVER=" + server()});
  }

  // Kills the server as a crash would (SIGKILL): its clients lose their connection and its
  // modules are gone.
  void kill() { stop(SIGKILL); }
  // Stops the server (SIGSTOP) without ending it: connections stay open, nothing is answered,
  // until it is killed or restarted.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // Starts a new server on the same socket (killing the running one first), as a restart of the
  // sound server does; whether it accepts connections.
  bool restart() {
    kill();
    start();
    return ok_;
  }

 private:
  void start() {
    ok_ = false;
    const std::string program = pulse_detail::findProgram("pulseaudio");
    if (program.empty()) return;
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
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("PULSE_SERVER=", 0) == 0) {
        continue;
      }
      envStrings.push_back(entry);
    }
    envStrings.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    envStrings.push_back("HOME=" + dir_.string());
    std::vector<char*> argp;
    for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the thread that started it, even when that thread never reaches ~PulseServer.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execve(program.c_str(), argp.data(), envp.data());
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
    if (pid_ < 0) return;

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it exited
        return;
      }
      if (accepts()) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends the server with `signal`, then SIGKILL when it is still there after kStopTimeout.
  void stop(int signal) {
    ok_ = false;
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::string logFile_;
  pid_t pid_ = -1;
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
