// The app directory, shaped like the bundle the app is written against:
//   Orvanta.app/Contents/MacOS/<executable>
//   Orvanta.app/Contents/Info.json                  (CFBundleVersion, CFBundleShortVersionString,
//   ...) Orvanta.app/Contents/Resources/<lang>.lproj/Localizable.strings
//   Orvanta.app/Contents/Library/SystemExtensions/...
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvanta {

class Bundle {
 public:
  // A bundle at `root` (the "Orvanta.app" folder). Info.json is read once, here; a missing or
  // malformed one gives no values.
  explicit Bundle(std::filesystem::path root);

  // The bundle of the running program: two folders above the executable when it sits in
  // Contents/MacOS; ORVANTA_BUNDLE overrides it.
  static Bundle main();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path contents() const { return root_ / "Contents"; }
  std::filesystem::path resources() const { return contents() / "Resources"; }

  // Resources/<name>.<type> when it exists (a file or a folder).
  std::optional<std::filesystem::path> resourcePath(const std::string& name,
                                                    const std::string& type) const;

  // A string value of Info.json; nothing when absent or not a string.
  std::optional<std::string> infoString(const std::string& key) const;

 private:
  std::filesystem::path root_;
  nlohmann::json info_;
};

}  // namespace orvanta
