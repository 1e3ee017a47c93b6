#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace

bool isOwnedByUserOrRoot(const std::filesystem::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || !ownUid(entry.st_uid)) return false;
  if (!S_ISLNK(entry.st_mode)) return true;
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && ownUid(target.st_uid);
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

Paths Paths::under(const std::filesystem::path& folder) {
  Paths p;
  p.root = folder / "root";
  p.home = folder / "home";
  p.cache = folder / "home/.cache";
  p.config = folder / "home/.config";
  p.data = folder / "home/.local/share";
  p.runtime = folder / "run";
  p.temp = folder / "tmp";
  return p;
}

}  // namespace orvanta
