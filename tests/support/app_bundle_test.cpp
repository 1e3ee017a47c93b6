// The app directory that the build assembles: Info.json and the string tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "support/localization.h"
#include "support/strings_file.h"
#include "test_support/english_strings.h"
#include "test_support/read_file.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty path, and SetUp skips on that.
fs::path fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

using test::readFile;

// One placeholder as the formatter reads it: which argument it takes (1-based) and as what.
struct Placeholder {
  std::size_t argument;
  char kind;  // '@' text, 'd' integer, 'u' unsigned, 'f' floating point
  // The defaulted comparison orders by argument, then kind, which lets vectors of placeholders be
  // sorted and compared.
  auto operator<=>(const Placeholder&) const = default;
};

// The placeholders of a text, in argument order: a translation may move them, so "%@ ... %d"
// and "%2$d ... %1$@" take the same arguments.
std::vector<Placeholder> placeholdersOf(const std::string& text) {
  // The groups are an optional 1–3 digit position followed by '$', an optional precision of 1–2
  // digits, an optional l or ll, and then the conversion. "%%" is matched as well, so it is not
  // read as an argument.
  static const std::regex placeholder(
      R"(%(?:([1-9][0-9]{0,2})\$)?(?:\.[0-9]{1,2})?(?:ll|l)?([@diuf%]))");
  std::vector<Placeholder> found;
  std::size_t next = 1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[2] == "%") continue;
    char kind = m[2].str()[0];
    // %i and %d take the same kind of argument.
    if (kind == 'i') kind = 'd';
    // A positional number is used as written. Otherwise the next sequential number is taken, and
    // positional ones do not advance it, so "%@ and %d" gives {1,'@'},{2,'d'}.
    const std::size_t argument = m[1].matched ? std::stoul(m[1].str()) : next++;
    found.push_back({argument, kind});
  }
  // Sorting makes the order in the text irrelevant: "%2$@ before %1$@" gives {1,'@'},{2,'@'}.
  std::sort(found.begin(), found.end());
  return found;
}

class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ctest supplies the build folder, so a direct run skips.
    if (fromEnv("ORVANTA_BUILD_DIR").empty()) GTEST_SKIP() << "run through ctest";
  }
  fs::path app() const { return fromEnv("ORVANTA_BUILD_DIR") / "Orvanta.app"; }
  fs::path sourceResources() const { return fromEnv("ORVANTA_SOURCE_DIR") / "resources"; }
};

TEST_F(AppBundleTest, InfoCarriesTheVersionsAndTheSite) {
  const Bundle bundle(app());
  EXPECT_EQ(bundle.infoString("CFBundleName"), "Orvanta");
  EXPECT_EQ(bundle.infoString("CFBundleIdentifier"), "com.velmodine.orvanta");
  EXPECT_EQ(bundle.infoString("OrvantaWebSite"), "https://orvanta.example");
  for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"}) {
    const auto value = bundle.infoString(key);
    ASSERT_TRUE(value.has_value()) << key;
    EXPECT_FALSE(value->empty()) << key;
    EXPECT_EQ(value->find('@'), std::string::npos) << key << " was not filled in: " << *value;
  }
}

TEST_F(AppBundleTest, EveryTableIsCopiedAndDefinesTheSameKeys) {
  const std::set<std::string> required{
      "app.name",
      "stream.status.connecting",
      "stream.status.ready",
      "stream.status.failed",
      "stream.status.interrupted",
      "stream.status.disconnected",
      "stream.status.invalid_ip",
      "stream.status.auth_required",
      "quality.tier.low",
      "quality.tier.standard",
      "quality.tier.high",
      "quality.tier.ultra",
      "audio.quality.phone8",
      "audio.quality.voip16",
      "audio.quality.volte32",
      "audio.quality.vonr48",
      "feature.mosaic",
      "feature.voice",
      "feature.avatar",
      "effect.short.mosaic",
      "effect.short.voice",
      "effect.short.avatar",
      "mosaic.strength.light",
      "mosaic.strength.medium",
      "mosaic.strength.strong",
      "voice.style.off",
      "voice.style.chipmunk",
      "voice.style.deep",
      "voice.style.alien",
      "avatar.style.hair_short",
      "avatar.style.hair_long",
      "avatar.style.hair_bun",
      "avatar.style.brow_straight",
      "avatar.style.brow_arc",
      "avatar.style.brow_thick",
      "avatar.style.nose_petite",
      "avatar.style.nose_round",
      "avatar.style.nose_prominent",
      "avatar.style.mouth_smile",
      "avatar.style.mouth_neutral",
      "avatar.style.mouth_full",
      "avatar.skin.porcelain",
      "avatar.skin.fair",
      "avatar.skin.light",
      "avatar.skin.medium",
      "avatar.skin.brown",
      "avatar.skin.deep",
  };

  // The English source table is the reference set of keys.
  const auto english = readStringsFile(sourceResources() / "en.lproj/Localizable.strings");
  ASSERT_TRUE(english.has_value());
  std::set<std::string> englishKeys;
  for (const auto& [key, text] : *english) englishKeys.insert(key);

  int tables = 0;
  // Each .lproj folder in the sources is one language. Its table must appear byte for byte in the
  // app's Resources.
  for (const auto& entry : fs::directory_iterator(sourceResources())) {
    if (entry.path().extension() != ".lproj") continue;
    const std::string code = entry.path().stem().string();
    SCOPED_TRACE(code);
    ++tables;
    const fs::path source = entry.path() / "Localizable.strings";
    const fs::path copy = app() / "Contents/Resources" / (code + ".lproj") / "Localizable.strings";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(readFile(copy), readFile(source));

    const auto table = readStringsFile(copy);
    ASSERT_TRUE(table.has_value());
    // Every entry line was read: a line the reader skipped would silently fall back to English.
    int entryLines = 0;
    std::istringstream lines(readFile(copy));
    for (std::string line; std::getline(lines, line);) {
      // A line starting with a quote counts as one entry, which assumes one entry per line.
      if (!line.empty() && line[0] == '"') ++entryLines;
    }
    EXPECT_EQ(table->size(), static_cast<std::size_t>(entryLines));

    std::set<std::string> keys;
    for (const auto& [key, text] : *table) {
      keys.insert(key);
      EXPECT_FALSE(text.empty()) << key;
    }
    for (const auto& key : required) EXPECT_TRUE(keys.contains(key)) << key;
    // Equal sets catch keys missing from either side, not only extra ones.
    EXPECT_EQ(keys, englishKeys) << "every table defines exactly the keys of the English one";
  }
  // At least two tables, so an empty or misplaced resources folder cannot pass with no checks run.
  EXPECT_GE(tables, 2);
}

TEST_F(AppBundleTest, EveryLanguageOfThePickerHasACompleteTable) {
  const fs::path resources = app() / "Contents/Resources";
  // From here on, the tables are read from the built app, not from the sources.
  const auto english = readStringsFile(resources / "en.lproj/Localizable.strings");
  ASSERT_TRUE(english.has_value());
  ASSERT_EQ(english->count("app.name"), 1u);

  // Every picker language except system needs a table, looked up by its raw value.
  for (const AppLanguage language : AppLanguage::allCases()) {
    if (language == AppLanguage::system) continue;
    const std::string code(language.rawValue());
    SCOPED_TRACE(code);
    const auto table = test::bundledStrings(code);
    ASSERT_TRUE(table.has_value()) << "no table for " << code;
    EXPECT_EQ(table->count("app.name"), 1u);
    for (const auto& [key, text] : *english) {
      const auto found = table->find(key);
      if (found == table->end()) {
        ADD_FAILURE() << "missing " << key;
        continue;
      }
      EXPECT_FALSE(found->second.empty()) << key;
      // Because both lists are sorted, a translation may reorder its arguments but not change
      // their kinds or number.
      EXPECT_EQ(placeholdersOf(found->second), placeholdersOf(text))
          << key << ": \"" << found->second << "\" takes other arguments than \"" << text << "\"";
    }
    for (const auto& [key, text] : *table) {
      EXPECT_TRUE(english->contains(key)) << "a key the English table does not have: " << key;
    }
  }
}

TEST(Placeholders, AreReadAsTheFormatterReadsThem) {
  const struct {
    const char* text;
    std::vector<Placeholder> expected;
  } cases[] = {
      {"no arguments, 100%% sure", {}},
      {"%@ and %d", {{1, '@'}, {2, 'd'}}},
      {"%2$@ before %1$@", {{1, '@'}, {2, '@'}}},
      {"%.1f s, %ld, %i", {{1, 'f'}, {2, 'd'}, {3, 'd'}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeholdersOf(c.text), c.expected) << c.text;
  }
  // A translation that swaps the kinds or drops one is told apart.
  EXPECT_NE(placeholdersOf("%d %@"), placeholdersOf("%@ %d"));
  // Dropping an argument shortens the list, so the two differ.
  EXPECT_NE(placeholdersOf("%1$@"), placeholdersOf("%1$@ %2$@"));
}

TEST_F(AppBundleTest, TheManagerFindsTheBundledTables) {
  MemoryDefaults defaults;
  defaults.set("orvanta.language", "zh-Hans");
  // The language stored in the defaults wins over the preferred list {"en-US"}.
  LocalizationManager manager(defaults, Bundle(app()), {"en-US"});
  EXPECT_EQ(manager.string("app.name"), "Orvanta");
  EXPECT_EQ(manager.string("stream.status.failed", {std::string("超时")}), "连接失败：超时");
  EXPECT_EQ(manager.webPageURL("terms"), "https://orvanta.example/orvanta/zh-Hans/terms/");

  manager.setLanguage(AppLanguage::system);
  // With system chosen, the preferred "en-US" resolves to the "en" table.
  EXPECT_EQ(manager.effectiveLanguage(), "en");
  EXPECT_EQ(manager.string("stream.status.failed", {std::string("timed out")}),
            "Connection failed: timed out");
  // The English page URL has no language segment, and a path given with its own slashes yields no
  // doubled slash.
  EXPECT_EQ(manager.webPageURL("/privacy/"), "https://orvanta.example/orvanta/privacy/");

  // Every language's texts come from its own table, also where the folder has another name.
  for (const AppLanguage language : {AppLanguage::ja, AppLanguage::no, AppLanguage::pnb}) {
    manager.setLanguage(language);
    const auto table = test::bundledStrings(std::string(language.rawValue()));
    ASSERT_TRUE(table.has_value()) << language.rawValue();
    EXPECT_EQ(manager.string("voice.style.deep"), table->at("voice.style.deep"));
  }
}

}  // namespace
