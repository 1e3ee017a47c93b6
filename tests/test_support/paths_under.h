// Every file place of a test's process under one folder: the literal paths' root, the home, the
// XDG folders and the temporary folder as subfolders, so a test touches nothing outside it.
#pragma once

#include <filesystem>

#include "platform/paths.h"

namespace orvanta::test {

inline Paths pathsUnder(const std::filesystem::path& folder) {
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

}  // namespace orvanta::test
