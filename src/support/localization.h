// Interface languages and text lookup.
//
// Every text the app shows comes from a dotted key ("stream.status.ready") looked up at display
// time in the string table of the interface language. Tables live in the app bundle's resources,
// one folder per language (<code>.lproj/Localizable.strings); a table counts only when it
// defines "app.name". The user's choice is kept in the user defaults under "orvanta.language".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/environment.h"
#include "platform/user_text.h"
#include "support/observer_list.h"
#include "support/strings_file.h"

namespace orvanta {

// The interface languages. `system` follows the user's preferred languages; every other case is
// a language whose raw value is its code, and whose name is the code ("zh-Hans" is `zhHans`; the
// Odia case is `or_`, since `or` is a C++ keyword, with the raw value "or").
class AppLanguage {
 public:
  enum Value : std::uint8_t {
    system,
    en,
    zhHans,
    zhHant,
    es,
    hi,
    ar,
    pt,
    fr,
    ru,
    bn,
    ja,
    de,
    id,
    ur,
    ko,
    it,
    tr,
    vi,
    th,
    fa,
    ta,
    te,
    mr,
    pl,
    uk,
    nl,
    sw,
    fil,
    ha,
    pa,
    gu,
    kn,
    ml,
    ms,
    uz,
    my,
    ne,
    kk,
    si,
    km,
    pnb,
    tg,
    tk,
    lo,
    ky,
    or_,
    sl,
    da,
    fi,
    ca,
    cs,
    hr,
    ro,
    no,
    sv,
    sk,
    he,
    el,
    hu,
    enAU,
    enCA,
    enGB
  };

  static constexpr std::size_t kCount = 63;

  constexpr AppLanguage(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  // Every case in declaration order, `system` first.
  static const std::array<AppLanguage, kCount>& allCases();
  // The case whose raw value equals `raw` exactly; nothing for any other string.
  static std::optional<AppLanguage> fromRaw(std::string_view raw);
  // "system" or the language code ("zh-Hans", "en-GB", "or").
  std::string_view rawValue() const;
  // The language's own name in its own script; empty for `system`.
  std::string_view nativeName() const;

 private:
  Value value_;
};

// Codes whose script runs right to left.
const std::set<std::string, std::less<>>& rightToLeftLanguages();

// One argument for a text with placeholders.
using FormatArg = std::variant<std::string, std::int64_t, double>;

template <class T>
FormatArg makeFormatArg(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, FormatArg>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    static_assert(!std::is_same_v<V, bool>, "pass a text, not a Boolean");
  } else if constexpr (std::is_integral_v<V>) {
    // Unsigned values above the signed range keep their bits; %u and %lu print them back.
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else {
    return std::string(std::string_view(value));
  }
}

namespace test {
class LocalizationPeer;  // the tests' way to the manager's inner rules
}

class LocalizationManager {
 public:
  using ObserverId = std::uint64_t;

  // Reads the stored choice from `defaults` and finds the string tables in `bundle`.
  // `defaults` must outlive the manager.
  LocalizationManager(Defaults& defaults, Bundle bundle,
                      std::vector<std::string> preferredLanguages);

  LocalizationManager(const LocalizationManager&) = delete;
  LocalizationManager& operator=(const LocalizationManager&) = delete;

  // The process-wide manager, made from environment() on first use.
  static std::shared_ptr<LocalizationManager> shared();

  // The user's choice.
  AppLanguage language() const;
  // The language code in effect: one of the 62 codes, never "system".
  std::string effectiveLanguage() const;

  // Chooses a language: stores it, resolves the effective language, loads its table and tells
  // the observers. Choosing the current language does nothing.
  void setLanguage(AppLanguage language);

  // The text of `key` in the effective language, else in English, else the key itself;
  // formatted with `args` when there are any, unchanged when there are none.
  std::string string(std::string_view key, const std::vector<FormatArg>& args = {}) const;

  // The address of a page of the web site in the interface language.
  std::string webPageURL(std::string_view path) const;

  // Called, on the thread that changes the language, after each change of the choice.
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

 private:
  friend class test::LocalizationPeer;

  // Replaces the process-wide manager; with nullptr the next use makes a new one from the
  // environment in force then.
  static void setShared(std::shared_ptr<LocalizationManager> manager);

  // The usable string table of a language code (its own folder, else its alias folder);
  // nullptr when the bundle has none.
  std::shared_ptr<const StringsTable> languageBundle(std::string_view code) const;
  // Other folder names under which a language's table may be found ("no" -> "nb", "pnb" ->
  // "lah").
  static const std::map<std::string, std::string, std::less<>>& lprojAliases();

  // The effective language for a choice, given the user's preferred language tags.
  static std::string resolveLanguage(AppLanguage choice,
                                     const std::vector<std::string>& preferredLanguages);
  // The candidate that one preferred-language tag ("zh-Hant-TW", "en-US") stands for.
  static std::optional<std::string> matchLanguage(std::string_view tag,
                                                  const std::vector<std::string>& candidates);
  // The 62 language codes in declaration order.
  static const std::vector<std::string>& languageCodes();

  // Fills the printf-style placeholders of a table text: %@, %d %i %ld %lld, %u %lu %llu, %f
  // and %.Nf, %% and the positional forms %1$@, %2$d, ... A placeholder without a matching
  // argument, or one this function does not know, stays in the text as written. Numbers are
  // written in ASCII digits with a "." decimal point and no grouping, whatever the language or
  // C locale.
  static std::string formatText(std::string_view format, const std::vector<FormatArg>& args);

  Defaults& defaults_;
  const Bundle appBundle_;
  const std::vector<std::string> preferredLanguages_;
  std::shared_ptr<const Environment> environment_;  // keeps the shared manager's defaults alive

  std::mutex changeMutex_;  // one language change at a time

  // The tables are never modified once loaded; readers on any thread take the pointers under
  // the lock and look up without it.
  mutable std::mutex mutex_;
  AppLanguage language_ = AppLanguage::system;
  std::string effectiveLanguage_;
  std::shared_ptr<const StringsTable> fallbackBundle_;
  std::shared_ptr<const StringsTable> bundle_;

  ObserverList<void(), std::mutex> observers_;
};

// The text of `key` in the interface language, from the shared manager. Safe on any thread.
std::string localizedText(std::string_view key, const std::vector<FormatArg>& args);

template <class... Args>
std::string localized(std::string_view key, Args&&... args) {
  return localizedText(key, std::vector<FormatArg>{makeFormatArg(std::forward<Args>(args))...});
}

// A text handed out by a lower layer, in the interface language.
std::string localized(const UserText& text);

}  // namespace orvanta

template <>
struct std::hash<orvanta::AppLanguage> {
  std::size_t operator()(orvanta::AppLanguage language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};
