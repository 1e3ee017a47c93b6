#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace orvanta {

namespace {
std::filesystem::path envPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};  // relative values are ignored, as XDG says
  return v;
}

std::filesystem::path userHome() {
  if (auto h = envPath("HOME"); !h.empty()) return h;
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

bool ownUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The entry at `path`, opened with `flags` without following a link, when it counts as a switch;
// `st` tells what it is.
UniqueFd openSwitch(const std::filesystem::path& path, int flags, struct stat& st) {
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  // With O_PATH a link is opened as itself rather than refused.
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode) || !ownUid(st.st_uid)) return {};
  return fd;
}

}  // namespace

bool switchIsOn(const std::filesystem::path& path) {
  // O_PATH needs no read permission and opens nothing for reading: a folder counts, a FIFO or a
  // device is left alone.
  struct stat st {};
  return static_cast<bool>(openSwitch(path, O_PATH, st));
}

std::optional<std::string> readSwitchFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the place must not hold the app until someone writes into it.
  struct stat st {};
  const UniqueFd fd = openSwitch(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, st);
  if (!fd || !S_ISREG(st.st_mode)) return std::nullopt;
  return readToEnd(fd.get());
}

std::filesystem::path Paths::resolve(std::string_view literal) const {
  std::string_view rel = literal;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return root / std::filesystem::path(rel);
}

Paths Paths::fromEnvironment() {
  Paths p;
  auto rootEnv = envPath("ORVANTA_ROOT");
  p.root = rootEnv.empty() ? std::filesystem::path("/") : rootEnv;
  p.home = userHome();
  p.cache = envPath("XDG_CACHE_HOME");
  if (p.cache.empty()) p.cache = p.home / ".cache";
  p.config = envPath("XDG_CONFIG_HOME");
  if (p.config.empty()) p.config = p.home / ".config";
  p.data = envPath("XDG_DATA_HOME");
  if (p.data.empty()) p.data = p.home / ".local/share";
  p.temp = envPath("TMPDIR");
  if (p.temp.empty()) p.temp = "/tmp";
  p.runtime = envPath("XDG_RUNTIME_DIR");
  if (p.runtime.empty()) p.runtime = p.temp;
  return p;
}

}  // namespace orvanta
