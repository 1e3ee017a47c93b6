// What /proc says about a process or one of its threads: CPU time used and descriptors open,
// for tests that show a program waits instead of spinning, or that run it short of descriptors.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace orvanta::test {

// User plus system CPU seconds of /proc/<path>/stat ("1234" for a process and all its
// threads, "self/task/5678" for one thread of this process). The file stays open, so that it
// can be read again where no new descriptor can be had; it is parsed without streams, whose
// first use under the sanitizers needs a descriptor too.
class CpuTime {
 public:
  explicit CpuTime(const std::string& path)
      : fd_(::open(("/proc/" + path + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  explicit CpuTime(pid_t pid) : CpuTime(std::to_string(pid)) {}
  ~CpuTime() {
    if (fd_ >= 0) ::close(fd_);
  }
  CpuTime(const CpuTime&) = delete;
  CpuTime& operator=(const CpuTime&) = delete;

  // Nothing when it cannot be read.
  std::optional<double> seconds() const {
    char text[1024];
    const ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, text, sizeof(text) - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = 0;
    // The command name sits in parentheses and may hold blanks: count fields after its end.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return std::nullopt;
    ++p;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int field = 3; field <= 13; ++field) {
      while (*p == ' ') ++p;
      while (*p != ' ' && *p != 0) ++p;
    }
    char* end = nullptr;
    const unsigned long long utime = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    p = end;
    const unsigned long long stime = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  int fd_;
};

// The thread of this process whose name (as pthread_setname_np set it) is `name`.
inline std::optional<pid_t> threadNamed(const std::string& name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      return pid_t(std::stol(it->path().filename().string()));
    }
  }
  return std::nullopt;
}

// The descriptor numbers the process has open (listing this process's own leaves out the
// listing's descriptor).
inline std::set<int> openDescriptors(pid_t pid) {
  std::set<int> fds;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (pid == ::getpid() && std::filesystem::read_symlink(it->path(), linkError) == folder) {
      continue;
    }
    fds.insert(std::stoi(it->path().filename().string()));
  }
  return fds;
}

// The soft limit under which the process can open exactly `more` new descriptors, given the
// ones it has open (a new descriptor takes the lowest free number, and the limit bounds the
// number, not the count).
inline rlim_t limitLeavingRoomFor(pid_t pid, int more) {
  const auto used = openDescriptors(pid);
  int number = 0;
  for (int free = 0;; ++number) {
    if (used.count(number) != 0) continue;
    if (free++ == more) break;
  }
  return rlim_t(number);
}

// Sets the soft limit of open descriptors of `pid` (0: this process), keeping the hard one.
inline bool limitDescriptors(pid_t pid, rlim_t soft) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
  rlimit wanted{soft, old.rlim_max};
  return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

}  // namespace orvanta::test
