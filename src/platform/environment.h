// The process-wide places and stores that the system's shared objects read: user defaults, file
// places, the app bundle and the user's preferred languages. Real runs take it from the process
// environment on first use; tests install their own (temporary folder, in-memory defaults)
// before the first use, and may replace it between tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/paths.h"

namespace orvanta {

struct Environment {
  std::shared_ptr<Defaults> defaults;
  Paths paths;
  std::shared_ptr<const Bundle> bundle;
  // The user's languages, most preferred first, as tags ("zh-Hans-CN", "en-US").
  std::vector<std::string> preferredLanguages;

  // From the process: FileDefaults under the config folder, Paths::fromEnvironment,
  // Bundle::main, and the languages of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
  static Environment fromProcess();
  // Locale names as the C library spells them ("zh_TW.UTF-8", "sr_RS@latin") turned into tags
  // ("zh-TW", "sr-Latn-RS"); "C" and "POSIX" are dropped.
  static std::vector<std::string> languagesFromEnvironment();
};

// The current environment; never null.
std::shared_ptr<const Environment> environment();
void setEnvironment(Environment env);

}  // namespace orvanta
