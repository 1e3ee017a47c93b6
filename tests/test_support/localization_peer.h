// The tests' way to what the localization manager keeps to itself: replacing the process-wide
// manager between tests, and the rules it applies inside (language matching, finding a
// language's table, filling placeholders), each tested on its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/localization.h"

namespace orvanta::test {

class LocalizationPeer {
 public:
  // With nullptr the next use makes a new manager from the environment in force then.
  static void setShared(std::shared_ptr<LocalizationManager> manager) {
    LocalizationManager::setShared(std::move(manager));
  }

  static std::shared_ptr<const StringsTable> languageBundle(const LocalizationManager& manager,
                                                            std::string_view code) {
    return manager.languageBundle(code);
  }
  static const std::map<std::string, std::string, std::less<>>& lprojAliases() {
    return LocalizationManager::lprojAliases();
  }
  static std::string resolveLanguage(AppLanguage choice,
                                     const std::vector<std::string>& preferredLanguages) {
    return LocalizationManager::resolveLanguage(choice, preferredLanguages);
  }
  static std::optional<std::string> matchLanguage(std::string_view tag,
                                                  const std::vector<std::string>& candidates) {
    return LocalizationManager::matchLanguage(tag, candidates);
  }
  static const std::vector<std::string>& languageCodes() {
    return LocalizationManager::languageCodes();
  }
  static std::string formatText(std::string_view format, const std::vector<FormatArg>& args) {
    return LocalizationManager::formatText(format, args);
  }
};

}  // namespace orvanta::test
