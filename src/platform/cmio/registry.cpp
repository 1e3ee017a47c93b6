/*
 * Finds and prepares the registry folder and names a device's files in it: an accepted identifier
 * becomes "<uid>.sock" and "<uid>.lock". The folder is checked with lstat, so a link in its place
 * is refused and not followed.
 */
#include "platform/cmio/registry.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/environment.h"

namespace orvanta::cmio {

std::filesystem::path registryDirectory() {
  const char* dir = std::getenv("ORVANTA_CMIO_DIR");
  // A relative value is ignored and the runtime folder is used instead.
  if (dir != nullptr && dir[0] == '/') return dir;
  return environment()->paths.runtime / "orvanta" / "cmio";
}

std::optional<std::string> prepareRegistryDirectory(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error is not checked here: if the folder is still missing, the lstat below reports it.
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return fmt::format("registry folder {}: {}", folder.string(), std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return fmt::format("registry folder {} is not a folder", folder.string());
  }
  if (st.st_uid != ::geteuid()) {
    return fmt::format("registry folder {} belongs to another user", folder.string());
  }
  // Every mode bit is compared, including setuid, setgid and sticky. chmod runs only when they
  // differ, so a folder at 0755 becomes 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fmt::format("registry folder {}: {}", folder.string(), std::strerror(errno));
  }
  return std::nullopt;
}

bool isValidDeviceUID(std::string_view uid) {
  // With '/' refused and no leading '.', a name cannot be "." or "..", so "<uid>.sock" always
  // stays inside the folder.
  if (uid.empty() || uid.size() > 64 || uid.front() == '.') return false;
  for (char c : uid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path socketPath(const std::filesystem::path& folder, std::string_view uid) {
  return folder / (std::string(uid) + ".sock");
}

std::optional<std::string> socketPathProblem(const std::filesystem::path& path) {
  constexpr std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  const std::size_t length = path.string().size();
  // A path of exactly `limit` bytes still fits, with the zero in the last place.
  if (length <= limit) return std::nullopt;
  return fmt::format("socket path too long ({} bytes, at most {}): {}", length, limit,
                     path.string());
}

std::filesystem::path lockPath(const std::filesystem::path& folder, std::string_view uid) {
  return folder / (std::string(uid) + ".lock");
}

}  // namespace orvanta::cmio
