/*
 * Locates the app directory and reads its Info.json into a JSON object, answering lookups of
 * resource files and string keys. Bundle::main takes the root from ORVANTA_BUNDLE, otherwise from
 * the running executable's location.
 */
#include "platform/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvanta {

Bundle::Bundle(std::filesystem::path root) : root_(std::move(root)) {
  std::ifstream in(contents() / "Info.json");
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions means a missing, malformed or non-object file leaves info_ empty,
  // so infoString yields nothing.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) info_ = std::move(parsed);
}

Bundle Bundle::main() {
  // A non-empty variable wins; an empty one is ignored.
  if (const char* v = std::getenv("ORVANTA_BUNDLE"); v != nullptr && *v != '\0') return Bundle(v);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the executable's link cannot be read, the working directory becomes the root.
  if (ec) return Bundle(std::filesystem::current_path(ec));
  auto macos = exe.parent_path();
  // An executable at X.app/Contents/MacOS/prog gives the root X.app.
  if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents") {
    return Bundle(macos.parent_path().parent_path());
  }
  // A program run from the build tree finds the app directory assembled beside it.
  for (auto dir = macos; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "Orvanta.app/Contents", ec)) {
      return Bundle(dir / "Orvanta.app");
    }
  }
  return Bundle(macos);
}

std::optional<std::filesystem::path> Bundle::resourcePath(const std::string& name,
                                                          const std::string& type) const {
  // Names with a slash or that are dot entries are refused, keeping lookups inside the resources
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  // The type becomes an extension: ("icon", "png") looks for icon.png.
  auto p = resources() / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  if (!info_.is_object()) return std::nullopt;
  auto it = info_.find(key);
  if (it == info_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvanta
