// Installs a process environment for tests whose texts come from the build's app directory in
// English: in-memory user defaults with the language "en", every file place under a temporary
// folder, and a fresh shared localization manager. Needs the orvanta_app_bundle target built
// (RUNTIME_DEPS orvanta_app_bundle).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "support/localization.h"

namespace orvanta::test {

inline void useEnglishStrings(const std::filesystem::path& root) {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  auto defaults = std::make_shared<MemoryDefaults>();
  defaults->set("orvanta.language", "en");
  Environment env;
  env.defaults = defaults;
  env.paths = Paths::under(root);
  env.bundle = std::make_shared<Bundle>(std::filesystem::path(build != nullptr ? build : ".") /
                                        "Orvanta.app");
  env.preferredLanguages = {"en-US"};
  setEnvironment(env);
  LocalizationManager::setShared(nullptr);
}

}  // namespace orvanta::test
