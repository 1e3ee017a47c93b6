#include "support/diag_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultsSwitch = "orvanta.cameraTestLog";
constexpr std::string_view kFlagFile = "/tmp/orvanta-log-on";
constexpr std::string_view kSharedFolder = "/Users/Shared/Orvanta";
constexpr std::string_view kGroupSuffix = ".com.velmodine.orvanta";

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The two switches both writers share. A switch file counts only when this user or root made it
// (switchIsOn says why).
bool generalSwitchOn(const Environment& env) {
  if (env.defaults && env.defaults->boolValue(std::string(kDefaultsSwitch))) return true;
  return switchIsOn(env.paths.resolve(kFlagFile));
}

fs::path diagLogLocation(const Paths& paths) {
  const fs::path shared = paths.resolve(kSharedFolder);
  std::error_code ec;
  fs::create_directories(shared, ec);
  if (!ec && fs::is_directory(shared, ec) && ::access(shared.c_str(), W_OK) == 0) {
    return shared / "diag.log";
  }
  const fs::path base = paths.cache.empty() ? paths.temp : paths.cache;
  const fs::path folder = base / "Orvanta";
  fs::create_directories(folder, ec);
  return folder / "diag.log";
}

}  // namespace

fs::path appGroupContainer(const Paths& paths) {
  return paths.data / "Group Containers" / "group.com.velmodine.orvanta";
}

namespace diag {

std::string formatLine(std::string_view message, std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
}

bool appendBytes(const fs::path& file, std::string_view bytes) {
  // O_APPEND puts every write at the end of the file as it is at that moment, so concurrent
  // writers cannot overwrite each other's lines. O_NOFOLLOW refuses a symbolic link planted at
  // the file's place; an open failure leaves whatever is there untouched. O_NONBLOCK: opening a
  // FIFO for writing would otherwise wait for a reader, for ever when none comes (the shared
  // folder is any local user's to write in); with it the open fails or returns at once, and only
  // a regular file, judged by what was opened, is written into.
  UniqueFd fd;
  do {
    fd.reset(::open(file.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0644));
  } while (!fd && errno == EINTR);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A full disk or a file-size limit can take part of the bytes: the rest is tried once more so
  // the failure is told by errno, and only all of it written counts as success.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool appendLine(const fs::path& file, std::string_view message) {
  return appendBytes(file, formatLine(message, std::chrono::system_clock::now()));
}

std::optional<std::string> readLogFile(const fs::path& file, std::uintmax_t lastBytes) {
  // O_NONBLOCK and a regular file only, as for appending: a FIFO at the place must not hold the
  // reader until someone writes into it.
  UniqueFd fd;
  do {
    fd.reset(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > lastBytes &&
      ::lseek(fd.get(), static_cast<off_t>(size - lastBytes), SEEK_SET) == static_cast<off_t>(-1)) {
    return std::nullopt;
  }
  return readToEnd(fd.get());
}

}  // namespace diag

namespace DiagLog {

void log(std::string_view message) {
  const auto env = environment();
  if (!generalSwitchOn(*env)) return;
  diag::appendLine(diagLogLocation(env->paths), message);
}

}  // namespace DiagLog

namespace CameraLog {

void log(std::string_view message) {
  const auto env = environment();
  if (!generalSwitchOn(*env) && !switchIsOn(env->paths.resolve(kSharedFolder))) return;
  const fs::path file = diagLogLocation(env->paths);
  // The size of the entry itself: a symbolic link at the file's place is neither measured
  // through nor followed.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kTrimThreshold) {
    ::unlink(file.c_str());
  }
  diag::appendLine(file, message);
}

fs::path diagLogURL() { return diagLogLocation(environment()->paths); }

fs::path realHome(const Paths& paths) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return paths.home;
}

std::optional<fs::path> extensionLogURL(const fs::path& realHome, const Paths& paths) {
  std::vector<fs::path> candidates;

  // The macOS build adds first the group folder named after the app's team-identifier
  // entitlement. Programs on Linux carry no entitlements, so that candidate does not exist here;
  // the scan below finds the same folder when it is present.

  // Every group folder of this app in the user's Library, in the order the folder lists them.
  std::error_code ec;
  const fs::path groups = realHome / "Library" / "Group Containers";
  for (fs::directory_iterator it(groups, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kGroupSuffix.size() &&
        name.compare(name.size() - kGroupSuffix.size(), kGroupSuffix.size(), kGroupSuffix) == 0) {
      candidates.push_back(it->path() / "ext.log");
    }
  }

  // The app group's own container.
  candidates.push_back(appGroupContainer(paths) / "ext.log");

  for (const auto& candidate : candidates) {
    if (pathExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> extensionLogURL() {
  const auto env = environment();
  return extensionLogURL(realHome(env->paths), env->paths);
}

std::string extensionStopLine(long pid, std::string_view message) {
  return fmt::format("stop (pid {}): {}", pid, message);
}

std::optional<std::string> extensionStopReason(const fs::path& file, long pid) {
  constexpr std::uintmax_t kTail = 256 * 1024;
  const auto tail = diag::readLogFile(file, kTail);
  if (!tail) return std::nullopt;
  // Lines are "[time] message": the marker follows the stamp's closing bracket.
  const std::string marker = "] " + extensionStopLine(pid, "");
  const auto at = tail->rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + marker.size();
  const auto end = tail->find('\n', begin);
  return tail->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace CameraLog

}  // namespace orvanta
