/*
 * Maps each interface language to its code and native name through one table kept in enumeration
 * order, and turns a choice into an effective language code. A manager reads the stored choice
 * from the defaults. It resolves `system` against the user's preferred language tags and loads two
 * tables from the bundle: the one for that code and an English one. Lookups fall back from the
 * language table to English and then to the key itself. A language change goes through
 * setLanguage, which stores the choice, swaps the table under a short lock and then notifies
 * observers. Texts with placeholders are filled by a small printf-style formatter, and a
 * process-wide manager is built lazily from the environment under its own mutex.
 */
#include "support/localization.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

namespace orvanta {
namespace {

// One row per enumeration case: `raw` is the code kept in the defaults and used for folder names
// and web paths, and `nativeName` is what the user sees.
struct LanguageRow {
  AppLanguage language;
  std::string_view raw;
  std::string_view nativeName;
};

// row() indexes this array by the enumeration value, so the rows must follow declaration order. A
// row left out is value-initialized with `system` and fails the static_assert below.
constexpr std::array<LanguageRow, AppLanguage::kCount> kLanguages{{
    {AppLanguage::system, "system", ""},
    {AppLanguage::en, "en", "English"},
    {AppLanguage::zhHans, "zh-Hans", "简体中文"},
    {AppLanguage::zhHant, "zh-Hant", "繁體中文"},
    {AppLanguage::es, "es", "Español"},
    {AppLanguage::hi, "hi", "हिन्दी"},
    {AppLanguage::ar, "ar", "العربية"},
    {AppLanguage::pt, "pt", "Português (Brasil)"},
    {AppLanguage::fr, "fr", "Français"},
    {AppLanguage::ru, "ru", "Русский"},
    {AppLanguage::bn, "bn", "বাংলা"},
    {AppLanguage::ja, "ja", "日本語"},
    {AppLanguage::de, "de", "Deutsch"},
    {AppLanguage::id, "id", "Bahasa Indonesia"},
    {AppLanguage::ur, "ur", "اردو"},
    {AppLanguage::ko, "ko", "한국어"},
    {AppLanguage::it, "it", "Italiano"},
    {AppLanguage::tr, "tr", "Türkçe"},
    {AppLanguage::vi, "vi", "Tiếng Việt"},
    {AppLanguage::th, "th", "ไทย"},
    {AppLanguage::fa, "fa", "فارسی"},
    {AppLanguage::ta, "ta", "தமிழ்"},
    {AppLanguage::te, "te", "తెలుగు"},
    {AppLanguage::mr, "mr", "मराठी"},
    {AppLanguage::pl, "pl", "Polski"},
    {AppLanguage::uk, "uk", "Українська"},
    {AppLanguage::nl, "nl", "Nederlands"},
    {AppLanguage::sw, "sw", "Kiswahili"},
    {AppLanguage::fil, "fil", "Filipino"},
    {AppLanguage::ha, "ha", "Hausa"},
    {AppLanguage::pa, "pa", "ਪੰਜਾਬੀ"},
    {AppLanguage::gu, "gu", "ગુજરાતી"},
    {AppLanguage::kn, "kn", "ಕನ್ನಡ"},
    {AppLanguage::ml, "ml", "മലയാളം"},
    {AppLanguage::ms, "ms", "Bahasa Melayu"},
    {AppLanguage::uz, "uz", "Oʻzbekcha"},
    {AppLanguage::my, "my", "မြန်မာ"},
    {AppLanguage::ne, "ne", "नेपाली"},
    {AppLanguage::kk, "kk", "Қазақ тілі"},
    {AppLanguage::si, "si", "සිංහල"},
    {AppLanguage::km, "km", "ខ្មែរ"},
    {AppLanguage::pnb, "pnb", "پنجابی"},
    {AppLanguage::tg, "tg", "Тоҷикӣ"},
    {AppLanguage::tk, "tk", "Türkmençe"},
    {AppLanguage::lo, "lo", "ລາວ"},
    {AppLanguage::ky, "ky", "Кыргызча"},
    {AppLanguage::or_, "or", "ଓଡ଼ିଆ"},
    {AppLanguage::sl, "sl", "Slovenščina"},
    {AppLanguage::da, "da", "Dansk"},
    {AppLanguage::fi, "fi", "Suomi"},
    {AppLanguage::ca, "ca", "Català"},
    {AppLanguage::cs, "cs", "Čeština"},
    {AppLanguage::hr, "hr", "Hrvatski"},
    {AppLanguage::ro, "ro", "Română"},
    {AppLanguage::no, "no", "Norsk"},
    {AppLanguage::sv, "sv", "Svenska"},
    {AppLanguage::sk, "sk", "Slovenčina"},
    {AppLanguage::he, "he", "עברית"},
    {AppLanguage::el, "el", "Ελληνικά"},
    {AppLanguage::hu, "hu", "Magyar"},
    {AppLanguage::enAU, "en-AU", "English (Australia)"},
    {AppLanguage::enCA, "en-CA", "English (Canada)"},
    {AppLanguage::enGB, "en-GB", "English (UK)"},
}};

// Row i must hold case i, and kCount must be one past enGB, so that row() can index without
// searching.
constexpr bool rowsFollowDeclarationOrder() {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (static_cast<std::size_t>(AppLanguage::Value(kLanguages[i].language)) != i) return false;
  }
  return static_cast<std::size_t>(AppLanguage::enGB) + 1 == AppLanguage::kCount;
}
static_assert(rowsFollowDeclarationOrder(), "language rows must follow the enumeration");

// The value must be one of the declared cases; there is no bounds check.
const LanguageRow& row(AppLanguage language) {
  return kLanguages[static_cast<std::size_t>(AppLanguage::Value(language))];
}

// Folds only A–Z; every other byte, UTF-8 included, passes through unchanged.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Joins the first n parts with '-', and n must not exceed parts.size(); for example
// {"zh","Hant","TW"} with n = 2 gives "zh-Hant".
std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '-';
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A null table (a language with no usable folder) is treated like a missing key, so string() falls
// through to English and then to the key.
std::optional<std::string> lookup(const StringsTable* table, std::string_view key) {
  if (table == nullptr) return std::nullopt;
  const auto it = table->find(std::string(key));
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// The choice is stored here as its raw value, e.g. "en-GB" or "system".
constexpr std::string_view kLanguageKey = "orvanta.language";
constexpr std::string_view kDefaultWebSite = "https://orvanta.example";

// Guards only sharedManager; each manager has its own locks.
std::mutex sharedMutex;
std::shared_ptr<LocalizationManager> sharedManager;

}  // namespace

// Built once by expanding the table's language column over indices 0..kCount-1, so the order is
// that of the rows, with `system` first.
const std::array<AppLanguage, AppLanguage::kCount>& AppLanguage::allCases() {
  static const auto all = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<AppLanguage, kCount>{kLanguages[I].language...};
  }
  (std::make_index_sequence<kCount>{});
  return all;
}

// A linear, case-sensitive search: "EN" and "en-gb" give nothing.
std::optional<AppLanguage> AppLanguage::fromRaw(std::string_view raw) {
  for (const auto& r : kLanguages) {
    if (r.raw == raw) return r.language;
  }
  return std::nullopt;
}

std::string_view AppLanguage::rawValue() const { return row(*this).raw; }

std::string_view AppLanguage::nativeName() const { return row(*this).nativeName; }

const std::set<std::string, std::less<>>& rightToLeftLanguages() {
  static const std::set<std::string, std::less<>> codes{"ar", "ur", "pnb", "fa", "he"};
  return codes;
}

const std::map<std::string, std::string, std::less<>>& LocalizationManager::lprojAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases{{"pnb", "lah"},
                                                                       {"no", "nb"}};
  return aliases;
}

// ---- formatting ----------------------------------------------------------------------------
//
// Numbers are written with fmt in plain ASCII digits, a "." decimal point and no grouping,
// whatever the interface language or the process locale: fmt never consults the C locale
// unless asked to, so a text cannot change with LC_NUMERIC.

namespace {

struct Spec {
  std::optional<std::size_t> position;  // 1-based, for %N$...
  std::optional<int> precision;         // for %.Nf
  char conversion = 0;                  // '@', 'd', 'u', 'f'
  std::size_t length = 0;               // characters after the '%'
};

// Reads one placeholder after a '%'; nothing when the text there is not one we know.
std::optional<Spec> parseSpec(std::string_view rest) {
  Spec spec;
  std::size_t i = 0;
  // Reads at most maxDigits digits. It fails when there are none or when a further digit follows,
  // so "%1234$@" is rejected instead of being read as position 123.
  auto readNumber = [&](std::size_t maxDigits) -> std::optional<std::size_t> {
    std::size_t start = i;
    std::size_t value = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i - start < maxDigits) {
      value = value * 10 + static_cast<std::size_t>(rest[i] - '0');
      ++i;
    }
    if (i == start || (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')) return std::nullopt;
    return value;
  };

  // A position must start with 1–9 and end with '$'. Widths are therefore not supported: "%5d" and
  // "%1@" are both rejected.
  if (i < rest.size() && rest[i] >= '1' && rest[i] <= '9') {
    const auto n = readNumber(3);
    if (!n || i >= rest.size() || rest[i] != '$') return std::nullopt;
    ++i;
    spec.position = *n;
  }
  // Up to two digits of precision: "%.2f" gives 2, while "%.f" and "%.123f" are rejected.
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    const auto n = readNumber(2);
    if (!n) return std::nullopt;
    spec.precision = static_cast<int>(*n);
  }
  // One or two 'l' are accepted and otherwise ignored; a third 'l' reaches the switch and is
  // rejected.
  std::size_t longs = 0;
  while (i < rest.size() && rest[i] == 'l' && longs < 2) {
    ++longs;
    ++i;
  }
  if (i >= rest.size()) return std::nullopt;
  const char c = rest[i++];
  switch (c) {
    case '@':
      // Strings take neither a length nor a precision, integers take no precision, and %f takes no
      // length.
      if (longs > 0 || spec.precision) return std::nullopt;
      spec.conversion = '@';
      break;
    case 'd':
    // %i is stored as 'd', so render() only ever sees '@', 'd', 'u' and 'f'.
    case 'i':
      if (spec.precision) return std::nullopt;
      spec.conversion = 'd';
      break;
    case 'u':
      if (spec.precision) return std::nullopt;
      spec.conversion = 'u';
      break;
    case 'f':
      if (longs > 0) return std::nullopt;
      spec.conversion = 'f';
      break;
    default:
      return std::nullopt;
  }
  // Counts the characters after '%'; for "%2$.1f" this is 5.
  spec.length = i;
  return spec;
}

// Every argument kind fits every conversion. A string is inserted unchanged even for %d or %f, so
// a mismatched argument still shows instead of failing.
std::string render(const Spec& spec, const FormatArg& arg) {
  switch (spec.conversion) {
    case '@':
      if (const auto* s = std::get_if<std::string>(&arg)) return *s;
      if (const auto* n = std::get_if<std::int64_t>(&arg)) return fmt::format("{}", *n);
      // fmt's default for a double is the shortest form that reads back exactly, e.g. 0.5 gives
      // "0.5".
      return fmt::format("{}", std::get<double>(arg));
    case 'd':
    case 'u': {
      if (const auto* s = std::get_if<std::string>(&arg)) return *s;
      std::int64_t n = 0;
      if (const auto* i = std::get_if<std::int64_t>(&arg)) {
        n = *i;
      } else {
        const double d = std::get<double>(arg);
        // Whole part, as a cast in C would take it; out-of-range values stop at the ends.
        if (std::isnan(d)) {
          n = 0;
        } else if (d >= 9223372036854775807.0) {
          n = INT64_MAX;
        } else if (d <= -9223372036854775808.0) {
          n = INT64_MIN;
        } else {
          n = static_cast<std::int64_t>(d);
        }
      }
      // Reinterprets the bits, so -1 prints as 18446744073709551615 and unsigned values stored by
      // makeFormatArg print back as they were.
      if (spec.conversion == 'u') return fmt::format("{}", static_cast<std::uint64_t>(n));
      return fmt::format("{}", n);
    }
    default: {  // 'f'
      if (const auto* s = std::get_if<std::string>(&arg)) return *s;
      double d = 0;
      if (const auto* i = std::get_if<std::int64_t>(&arg)) {
        d = static_cast<double>(*i);
      } else {
        d = std::get<double>(arg);
      }
      // With no precision, six places are used as in printf: 2 gives "2.000000".
      return fmt::format("{:.{}f}", d, spec.precision.value_or(6));
    }
  }
}

}  // namespace

// Copies the text between '%' signs and expands placeholders. Sequential ones take arguments in
// turn, while positional ones leave `next` alone. For example "%2$@ %@" with {"a","b"} gives "b
// a".
std::string LocalizationManager::formatText(std::string_view format,
                                            const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;  // the argument that the next sequential placeholder takes
  std::size_t i = 0;
  while (i < format.size()) {
    const auto percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    const std::string_view rest = format.substr(percent + 1);
    if (!rest.empty() && rest[0] == '%') {
      out.push_back('%');
      i = percent + 2;
      continue;
    }
    const auto spec = parseSpec(rest);
    // For unknown text after '%', only the '%' is emitted and scanning resumes right after it, so
    // the following characters are copied as plain text.
    if (!spec) {
      out.push_back('%');
      i = percent + 1;
      continue;
    }
    // Positions count from 1; parseSpec never yields 0 because the first digit must be 1–9.
    const std::size_t index = spec->position ? *spec->position - 1 : next++;
    const std::string_view written = format.substr(percent, spec->length + 1);
    if (index < args.size()) {
      out.append(render(*spec, args[index]));
    } else {
      // For example "%3$@" with two arguments stays "%3$@" in the output.
      out.append(written);
    }
    i = percent + 1 + spec->length;
  }
  return out;
}

// ---- the manager ---------------------------------------------------------------------------

LocalizationManager::LocalizationManager(Defaults& defaults, Bundle bundle,
                                         std::vector<std::string> preferredLanguages)
    : defaults_(defaults),
      appBundle_(std::move(bundle)),
      preferredLanguages_(std::move(preferredLanguages)) {
  // A missing value, a value of another type or a code we do not know all mean `system`; the
  // stored value is left alone until the user chooses again.
  const auto stored = defaults_.stringValue(std::string(kLanguageKey));
  // A stored value that is not a known raw value is treated as `system`, and the defaults are not
  // rewritten.
  if (stored) language_ = AppLanguage::fromRaw(*stored).value_or(AppLanguage::system);
  effectiveLanguage_ = resolveLanguage(language_, preferredLanguages_);
  // Loaded even when the effective language is English. setLanguage never replaces it, so it stays
  // the same table for the manager's lifetime.
  fallbackBundle_ = languageBundle("en");
  bundle_ = languageBundle(effectiveLanguage_);
}

std::shared_ptr<LocalizationManager> LocalizationManager::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedManager) {
    auto env = environment();
    // Static so that it outlives a manager that holds a reference to it.
    static MemoryDefaults noDefaults;
    Defaults& defaults = env->defaults ? *env->defaults : noDefaults;
    Bundle bundle = env->bundle ? *env->bundle : Bundle(std::filesystem::path());
    sharedManager =
        std::make_shared<LocalizationManager>(defaults, std::move(bundle), env->preferredLanguages);
    // Keeps the environment, and with it the defaults the manager refers to, alive as long as the
    // manager.
    sharedManager->environment_ = std::move(env);
  }
  return sharedManager;
}

void LocalizationManager::setShared(std::shared_ptr<LocalizationManager> manager) {
  std::shared_ptr<LocalizationManager> old;
  {
    std::lock_guard lock(sharedMutex);
    old = std::exchange(sharedManager, std::move(manager));
  }
  // `old` goes here, outside the lock.
}

AppLanguage LocalizationManager::language() const {
  std::lock_guard lock(mutex_);
  return language_;
}

std::string LocalizationManager::effectiveLanguage() const {
  std::lock_guard lock(mutex_);
  return effectiveLanguage_;
}

// changeMutex_ serializes whole changes. mutex_ is held only for the comparison and the final
// swap, so readers are not blocked while the table is read from disk.
void LocalizationManager::setLanguage(AppLanguage language) {
  {
    std::lock_guard change(changeMutex_);
    {
      std::lock_guard lock(mutex_);
      // Checked under changeMutex_, so when two identical calls race, the second returns without
      // storing or notifying.
      if (language == language_) return;
    }
    // Stored before the table loads, and stored even when the bundle has no table for that
    // language.
    defaults_.set(std::string(kLanguageKey), std::string(language.rawValue()));
    std::string effective = resolveLanguage(language, preferredLanguages_);
    auto table = languageBundle(effective);
    std::lock_guard lock(mutex_);
    language_ = language;
    effectiveLanguage_ = std::move(effective);
    bundle_ = std::move(table);
  }

  // Runs outside both locks, so observers may call language() or string() without deadlocking; an
  // early return above means no notification.
  observers_.notify();
}

std::string LocalizationManager::string(std::string_view key,
                                        const std::vector<FormatArg>& args) const {
  // The copied pointers keep both tables alive even if setLanguage replaces bundle_ during the
  // lookup.
  std::shared_ptr<const StringsTable> table;
  std::shared_ptr<const StringsTable> fallback;
  {
    std::lock_guard lock(mutex_);
    table = bundle_;
    fallback = fallbackBundle_;
  }
  std::string text;
  if (auto found = lookup(table.get(), key)) {
    text = std::move(*found);
  } else if (auto english = lookup(fallback.get(), key)) {
    text = std::move(*english);
  } else {
    text = std::string(key);
  }
  // Without arguments, "%" sequences are left as written; with arguments a literal percent sign
  // must be written "%%".
  if (args.empty()) return text;
  return formatText(text, args);
}

// Slashes are trimmed from both ends and one trailing slash is added. For example "/help/" with
// effective language "fr" gives the site, the fixed segment, then "fr/help/".
std::string LocalizationManager::webPageURL(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  // Read on every call, with trailing slashes removed so that the join has exactly one slash.
  std::string site = appBundle_.infoString("OrvantaWebSite").value_or(std::string(kDefaultWebSite));
  while (!site.empty() && site.back() == '/') site.pop_back();

  const std::string effective = effectiveLanguage();
  std::string url = site + "/orvanta/";
  // Only plain "en" omits the code segment; "en-GB" and the other English variants keep it.
  if (!effective.empty() && effective != "en") {
    url += effective;
    url += '/';
  }
  url += path;
  url += '/';
  return url;
}

// Tries the code, then its alias folder. A folder counts only if it is a directory and its
// Localizable.strings reads as a table that defines "app.name".
std::shared_ptr<const StringsTable> LocalizationManager::languageBundle(
    std::string_view code) const {
  std::vector<std::string> names{std::string(code)};
  const auto& aliases = lprojAliases();
  if (const auto alias = aliases.find(code); alias != aliases.end()) {
    names.push_back(alias->second);
  }
  for (const auto& name : names) {
    const auto folder = appBundle_.resourcePath(name, "lproj");
    if (!folder) continue;
    std::error_code ec;
    // The error_code overload makes a filesystem error skip the name instead of throwing.
    if (!std::filesystem::is_directory(*folder, ec)) continue;
    auto table = readStringsFile(*folder / "Localizable.strings");
    if (table && table->contains("app.name")) {
      return std::make_shared<const StringsTable>(std::move(*table));
    }
  }
  return nullptr;
}

LocalizationManager::ObserverId LocalizationManager::addObserver(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

void LocalizationManager::removeObserver(ObserverId id) { observers_.remove(id); }

std::string LocalizationManager::resolveLanguage(
    AppLanguage choice, const std::vector<std::string>& preferredLanguages) {
  // Any explicit choice maps straight to its code. `system` takes the first preferred tag that
  // matches and otherwise falls back to "en".
  if (choice != AppLanguage::system) return std::string(choice.rawValue());
  const auto& candidates = languageCodes();
  for (const auto& tag : preferredLanguages) {
    if (auto match = matchLanguage(tag, candidates)) return *match;
  }
  return "en";
}

std::optional<std::string> LocalizationManager::matchLanguage(
    std::string_view tag, const std::vector<std::string>& candidates) {
  // Splits on '-', dropping empty pieces, and keeps each part both as written and lowercased.
  std::vector<std::string> parts;
  std::vector<std::string> lower;
  std::size_t start = 0;
  while (start <= tag.size()) {
    const auto dash = tag.find('-', start);
    const auto end = dash == std::string_view::npos ? tag.size() : dash;
    if (end > start) {
      parts.emplace_back(tag.substr(start, end - start));
      lower.push_back(asciiLower(parts.back()));
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto anyLower = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(lower.begin(), lower.end(), [&](const std::string& c) {
      return std::find(wanted.begin(), wanted.end(), c) != wanted.end();
    });
  };

  // Punjabi in Arabic script is sent to "pnb" before generic matching can pick "pa": "pa-Arab-PK"
  // gives "pnb".
  if (!lower.empty() && lower[0] == "pa" && anyLower({"arab", "pnb"})) return "pnb";

  // Tries the first two subtags, then the first alone, each exactly and then case-insensitively.
  // "zh-Hant-TW" gives "zh-Hant", "en-gb" gives "en-GB", and "en-US" falls back to "en". An empty
  // tag skips the loop.
  for (std::size_t n = std::min<std::size_t>(parts.size(), 2); n >= 1; --n) {
    const std::string exact = join(parts, n);
    if (contains(candidates, exact)) return exact;
    const std::string folded = join(lower, n);
    for (const auto& candidate : candidates) {
      if (asciiLower(candidate) == folded) return candidate;
    }
  }

  // Used when neither the first two subtags nor the first one alone name a candidate. Bare Chinese
  // picks a script from the other subtags ("zh-TW" gives "zh-Hant", "zh-CN" gives "zh-Hans"), and
  // older or alternative codes map to the table's own.
  const std::string first = lower.empty() ? std::string() : lower[0];
  if (first == "zh") return anyLower({"tw", "hk", "mo", "hant"}) ? "zh-Hant" : "zh-Hans";
  if (first == "lah" || first == "pnb") return "pnb";
  if (first == "iw")
    return contains(candidates, "he") ? std::optional<std::string>("he") : std::nullopt;
  if (first == "nb")
    return contains(candidates, "no") ? std::optional<std::string>("no") : std::nullopt;
  for (const auto& candidate : candidates) {
    if (asciiLower(candidate) == first) return candidate;
  }
  return std::nullopt;
}

const std::vector<std::string>& LocalizationManager::languageCodes() {
  // Built once from the table with `system` skipped, giving the 62 codes in row order.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& r : kLanguages) {
      if (r.language != AppLanguage::system) out.emplace_back(r.raw);
    }
    return out;
  }();
  return codes;
}

std::string localizedText(std::string_view key, const std::vector<FormatArg>& args) {
  // Goes through shared() on every call, so after setShared(nullptr) the next call builds a fresh
  // manager.
  return LocalizationManager::shared()->string(key, args);
}

std::string localized(const UserText& text) {
  // Each argument of `text` is converted to a FormatArg by the vector's range constructor.
  return localizedText(text.key,
                       std::vector<FormatArg>(text.arguments.begin(), text.arguments.end()));
}

}  // namespace orvanta
