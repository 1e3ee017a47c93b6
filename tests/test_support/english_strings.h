// Installs a process environment for tests whose texts come from the build's app directory:
// in-memory user defaults, every file place under a temporary folder, and a fresh shared
// localization manager; and the bundled string tables read as files. Needs the
// orvanta_app_bundle target built (RUNTIME_DEPS orvanta_app_bundle).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "support/localization.h"
#include "support/strings_file.h"
#include "test_support/localization_peer.h"
#include "test_support/paths_under.h"

namespace orvanta::test {

// The build's app directory.
inline std::filesystem::path builtApp() {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "Orvanta.app";
}

// `storedLanguage`: the choice kept under "orvanta.language" (none: nothing stored);
// `preferredLanguages`: the system's languages. The defaults are returned for inspection.
inline std::shared_ptr<MemoryDefaults> useStrings(const std::filesystem::path& root,
                                                  std::optional<std::string> storedLanguage,
                                                  std::vector<std::string> preferredLanguages) {
  auto defaults = std::make_shared<MemoryDefaults>();
  if (storedLanguage) defaults->set("orvanta.language", *storedLanguage);
  Environment env;
  env.defaults = defaults;
  env.paths = test::pathsUnder(root);
  env.bundle = std::make_shared<Bundle>(builtApp());
  env.preferredLanguages = std::move(preferredLanguages);
  setEnvironment(env);
  test::LocalizationPeer::setShared(nullptr);
  return defaults;
}

// The bundled table of a language, read from the file the manager finds: the folder named after
// the code, or else its alias ("nb" for "no"). Nothing when neither can be read.
inline std::optional<StringsTable> bundledStrings(const std::string& code) {
  const auto resources = builtApp() / "Contents/Resources";
  std::vector<std::string> names{code};
  if (const auto alias = test::LocalizationPeer::lprojAliases().find(code);
      alias != test::LocalizationPeer::lprojAliases().end()) {
    names.push_back(alias->second);
  }
  for (const auto& name : names) {
    if (auto table = readStringsFile(resources / (name + ".lproj") / "Localizable.strings")) {
      return table;
    }
  }
  return std::nullopt;
}

// English chosen, on a system whose language is American English.
inline void useEnglishStrings(const std::filesystem::path& root) {
  useStrings(root, "en", {"en-US"});
}

}  // namespace orvanta::test
