// Installs a process environment for tests whose texts come from the build's app directory:
// in-memory user defaults, every file place under a temporary folder, and a fresh shared
// localization manager. Needs the orvanta_app_bundle target built
// (RUNTIME_DEPS orvanta_app_bundle).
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

namespace orvanta::test {

// `storedLanguage`: the choice kept under "orvanta.language" (none: nothing stored);
// `preferredLanguages`: the system's languages. The defaults are returned for inspection.
inline std::shared_ptr<MemoryDefaults> useStrings(const std::filesystem::path& root,
                                                  std::optional<std::string> storedLanguage,
                                                  std::vector<std::string> preferredLanguages) {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  auto defaults = std::make_shared<MemoryDefaults>();
  if (storedLanguage) defaults->set("orvanta.language", *storedLanguage);
  Environment env;
  env.defaults = defaults;
  env.paths = Paths::under(root);
  env.bundle = std::make_shared<Bundle>(std::filesystem::path(build != nullptr ? build : ".") /
                                        "Orvanta.app");
  env.preferredLanguages = std::move(preferredLanguages);
  setEnvironment(env);
  LocalizationManager::setShared(nullptr);
  return defaults;
}

// English chosen, on a system whose language is American English.
inline void useEnglishStrings(const std::filesystem::path& root) {
  useStrings(root, "en", {"en-US"});
}

}  // namespace orvanta::test
