/*
 * Builds the process-wide Environment once, on first request, from the process's environment
 * variables, and hands it out as a shared pointer to a const object. environment() and
 * setEnvironment() replace or read only that pointer, under one mutex. A caller keeps the snapshot
 * it got even after a later swap. Preferred languages come from the locale variables: each name is
 * reduced to a tag, and duplicates are dropped in order.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace orvanta {

namespace {
// Guards only the `current` pointer; the Environment it points to is never changed after it is
// built.
std::mutex envMutex;
std::shared_ptr<const Environment> current;

// "zh_TW.UTF-8" -> "zh-TW"; "sr_RS@latin" -> "sr-Latn-RS"; "C"/"POSIX" -> "".
std::string tagFromLocale(std::string name) {
  // The '@' modifier is cut off before the codeset because it follows it: "sr_RS.UTF-8@latin"
  // gives modifier "latin", then "sr_RS", then "sr-Latn-RS". Modifiers other than latin and
  // cyrillic are dropped.
  std::string modifier;
  if (auto at = name.find('@'); at != std::string::npos) {
    modifier = name.substr(at + 1);
    name.resize(at);
  }
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string lang = name, region;
  if (auto us = name.find('_'); us != std::string::npos) {
    lang = name.substr(0, us);
    region = name.substr(us + 1);
  }
  std::string tag = lang;
  if (modifier == "latin") tag += "-Latn";
  if (modifier == "cyrillic") tag += "-Cyrl";
  if (!region.empty()) tag += "-" + region;
  return tag;
}
}  // namespace

std::vector<std::string> Environment::languagesFromEnvironment() {
  std::vector<std::string> tags;
  // Keeps the first position of each tag: LANGUAGE="de:en" with LANG="de_DE.UTF-8" gives "de",
  // "en", "de-DE".
  auto add = [&](const std::string& locale) {
    std::string tag = tagFromLocale(locale);
    if (tag.empty()) return;
    for (const auto& t : tags) {
      if (t == tag) return;
    }
    tags.push_back(tag);
  };
  // LANGUAGE is a colon-separated priority list; it counts only with a real locale set.
  const char* language = std::getenv("LANGUAGE");
  const char* lcAll = std::getenv("LC_ALL");
  const char* lcMessages = std::getenv("LC_MESSAGES");
  const char* lang = std::getenv("LANG");
  // LC_ALL wins over LC_MESSAGES, which wins over LANG; an empty LC_ALL or LC_MESSAGES counts as
  // unset.
  const char* effective = (lcAll && *lcAll)             ? lcAll
                          : (lcMessages && *lcMessages) ? lcMessages
                                                        : lang;
  // LANGUAGE is ignored when the effective locale is unset, empty, "C" or "POSIX".
  if (language && *language && effective && tagFromLocale(effective) != "") {
    std::stringstream list(language);
    std::string item;
    while (std::getline(list, item, ':')) add(item);
  }
  if (effective && *effective) add(effective);
  return tags;
}

Environment Environment::fromProcess() {
  Environment env;
  env.paths = Paths::fromEnvironment();
  env.defaults = std::make_shared<FileDefaults>(env.paths.config / "orvanta" / "defaults.json");
  env.bundle = std::make_shared<Bundle>(Bundle::main());
  env.preferredLanguages = languagesFromEnvironment();
  return env;
}

std::shared_ptr<const Environment> environment() {
  std::lock_guard lock(envMutex);
  // An environment installed by setEnvironment before this first call is kept, since `current` is
  // then already set.
  if (!current) current = std::make_shared<const Environment>(Environment::fromProcess());
  return current;
}

void setEnvironment(Environment env) {
  // The shared object is built before locking, so the lock covers only the swap.
  auto next = std::make_shared<const Environment>(std::move(env));
  std::lock_guard lock(envMutex);
  current = std::move(next);
}

}  // namespace orvanta
