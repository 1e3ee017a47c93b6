// The file places the system uses. The literal paths the app names ("/tmp/orvanta-log-on",
// "/Users/Shared/Orvanta", ...) all go through `resolve`, which puts them under one root: "/" in
// real runs (ORVANTA_ROOT overrides it), a temporary folder in tests. The per-user folders follow
// the XDG base directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct Paths {
  std::filesystem::path root = "/";  // prefix of every literal path
  std::filesystem::path home;        // the user's home (the user database's entry)
  std::filesystem::path cache;       // $XDG_CACHE_HOME, else ~/.cache
  std::filesystem::path config;      // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path data;        // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path runtime;     // $XDG_RUNTIME_DIR, else the temporary folder
  std::filesystem::path temp;        // $TMPDIR, else /tmp

  // A literal absolute path placed under the root ("/tmp/x" with root "/r" gives "/r/tmp/x").
  std::filesystem::path resolve(std::string_view literal) const;

  // The places of this process, from the environment.
  static Paths fromEnvironment();
};

// The developer switches and the host override are files in folders every local user can write
// to ("/tmp", "/Users/Shared/Orvanta"): one that another user made must not switch anything on in
// this user's app (the monitor switch would play this user's phone audio aloud). A switch counts
// only when the entry at its path is not a symbolic link and belongs to the user this process
// runs as, or to root. The entry is opened once, without following a link, and judged by what
// was opened: what is read is what was judged, whatever is renamed over the path meanwhile.

// Whether the switch at `path` is on: an entry of any kind that counts (a folder does).
bool switchIsOn(const std::filesystem::path& path);
// The bytes of the switch file at `path`; nothing unless it counts and is a regular file that
// can be read.
std::optional<std::string> readSwitchFile(const std::filesystem::path& path);

}  // namespace orvanta
