// Daemons a test starts (sound servers, a session bus): each is tied to the thread that started
// it (PR_SET_PDEATHSIG), so none outlives a test that crashed before its destructors ran, and is
// stopped, frozen or killed by its own pid. Also: finding a program on PATH, running a short
// command to its end, and whether a Unix socket accepts connections.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"

extern char** environ;

namespace orvanta::test {

namespace daemon {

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

// This process's environment without the named variables, plus `extra` ("NAME=value").
inline std::vector<std::string> environmentWithout(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const auto& name : names) dropped = dropped || entry.rfind(name + "=", 0) == 0;
    for (const auto& set : extra) {
      dropped = dropped || entry.rfind(set.substr(0, set.find('=') + 1), 0) == 0;
    }
    if (!dropped) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Runs a program with a fixed argument list and extra environment entries; its exit code and
// standard output. No shell is involved. A program that has not ended within `timeout` is killed
// (exitCode -1, timedOut): a tool that never returns (pw-cli can wait forever on a daemon that
// has just started) must not hold up the test for good.
struct RunResult {
  int exitCode = -1;
  std::string out;
  bool timedOut = false;
};
inline constexpr std::chrono::seconds kRunTimeout{30};
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout = kRunTimeout) {
  RunResult result;
  if (argv.empty()) return result;
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return result;
  const std::vector<std::string> envStrings = environmentWithout({}, env);
  std::vector<char*> argp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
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
  const auto remainingMs = [&] {
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
  };
  // Its output until it closes it, then its end; both by the deadline.
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<long long>(remainingMs(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (remainingMs() > 0) continue;
      result.timedOut = true;
      break;
    }
    if (ready < 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && !result.timedOut) {
    if (remainingMs() == 0) {
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (result.timedOut) {
    endChild(pid, SIGKILL, std::chrono::milliseconds(0));
    return result;
  }
  if (reaped == pid) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether a Unix stream socket at `path` accepts a connection.
inline bool socketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace daemon

class TiedDaemon {
 public:
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  TiedDaemon() = default;
  ~TiedDaemon() { stop(SIGTERM); }
  TiedDaemon(const TiedDaemon&) = delete;
  TiedDaemon& operator=(const TiedDaemon&) = delete;

  // Starts argv[0] (looked up on PATH) with exactly `env`, its output appended to `logFile`.
  // Stops the one it ran before.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& logFile) {
    stop(SIGKILL);
    if (argv.empty()) return false;
    const std::string program = daemon::findProgram(argv[0]);
    if (program.empty()) return false;
    std::vector<char*> argp;
    for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the thread that started it, even when that thread never reaches a destructor.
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
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Stops it (SIGSTOP) without ending it.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // Ends it with `signal`, then SIGKILL when it is still there after kStopTimeout.
  void stop(int signal) {
    if (pid_ <= 0) return;
    endChild(pid_, signal, kStopTimeout);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace orvanta::test
