/*
 * Tests the language support over a fixed list of app languages. It covers their codes, native
 * names and right-to-left set, and how a locale tag or a preferred-language list becomes one
 * effective code. It also covers the printf-like formatter, and a manager built over a temporary
 * bundle whose .lproj tables are written in SetUp. Manager tests keep the user's choice under
 * "orvanta.language" in an in-memory defaults store. The shared-manager tests install a process
 * environment and reset the shared instance through the peer before and after use.
 */
#include "support/localization.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "test_support/localization_peer.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

// ---- AppLanguage -----------------------------------------------------------------------------

TEST(AppLanguage, CasesInDeclarationOrderWithTheirCodes) {
  // Index i of this list must match allCases()[i], so a new language goes in at the same position
  // in both; "system" comes first and is a choice, not a language code.
  const std::vector<std::string> codes{
      "system", "en", "zh-Hans", "zh-Hant", "es", "hi",    "ar",    "pt",   "fr",  "ru", "bn",
      "ja",     "de", "id",      "ur",      "ko", "it",    "tr",    "vi",   "th",  "fa", "ta",
      "te",     "mr", "pl",      "uk",      "nl", "sw",    "fil",   "ha",   "pa",  "gu", "kn",
      "ml",     "ms", "uz",      "my",      "ne", "kk",    "si",    "km",   "pnb", "tg", "tk",
      "lo",     "ky", "or",      "sl",      "da", "fi",    "ca",    "cs",   "hr",  "ro", "no",
      "sv",     "sk", "he",      "el",      "hu", "en-AU", "en-CA", "en-GB"};
  const auto& all = AppLanguage::allCases();
  ASSERT_EQ(all.size(), codes.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].rawValue(), codes[i]);
    // Round trip: each raw code read back through fromRaw gives the very case it came from.
    EXPECT_EQ(AppLanguage::fromRaw(codes[i]), all[i]) << codes[i];
  }
  // The peer's candidate list is every case but system, in the same order: the 62 codes after
  // "system" here.
  EXPECT_EQ(test::LocalizationPeer::languageCodes(),
            std::vector<std::string>(codes.begin() + 1, codes.end()));
  // "or" is an alternative token in C++, so its case carries a trailing underscore while its raw
  // code stays "or".
  EXPECT_EQ(AppLanguage::fromRaw("or"), AppLanguage::or_);
  EXPECT_EQ(AppLanguage::fromRaw("en-GB"), AppLanguage::enGB);
  // A case hashes like its raw code viewed as text.
  EXPECT_EQ(std::hash<AppLanguage>()(AppLanguage::de), std::hash<std::string_view>()("de"));
}

TEST(AppLanguage, FromRawTakesOnlyExactCodes) {
  // Matching is exact and case-sensitive, with no trimming and no underscore-for-hyphen. "nb",
  // which the tag matcher below accepts, is not itself a case.
  for (const char* raw : {"", "System", "EN", "zh-hans", "zh_Hans", "en-gb", "or ", "nb", "xx"}) {
    EXPECT_EQ(AppLanguage::fromRaw(raw), std::nullopt) << raw;
  }
}

TEST(AppLanguage, NativeNames) {
  const std::map<AppLanguage::Value, std::string> named{
      {AppLanguage::system, ""},
      {AppLanguage::en, "English"},
      {AppLanguage::zhHans, "简体中文"},
      {AppLanguage::zhHant, "繁體中文"},
      {AppLanguage::pt, "Português (Brasil)"},
      {AppLanguage::id, "Bahasa Indonesia"},
      {AppLanguage::ms, "Bahasa Melayu"},
      {AppLanguage::fil, "Filipino"},
      {AppLanguage::uz, "Oʻzbekcha"},
      {AppLanguage::pa, "ਪੰਜਾਬੀ"},
      {AppLanguage::pnb, "پنجابی"},
      {AppLanguage::no, "Norsk"},
      {AppLanguage::enAU, "English (Australia)"},
      {AppLanguage::enCA, "English (Canada)"},
      {AppLanguage::enGB, "English (UK)"},
      {AppLanguage::de, "Deutsch"},
      {AppLanguage::es, "Español"},
      {AppLanguage::fr, "Français"},
      {AppLanguage::ja, "日本語"},
      {AppLanguage::ko, "한국어"},
      {AppLanguage::uk, "Українська"},
  };
  // Only the listed languages are checked by name; the loop below covers the rest by requiring a
  // non-empty name that no other case shares.
  for (const auto& [language, name] : named) {
    EXPECT_EQ(AppLanguage(language).nativeName(), name) << AppLanguage(language).rawValue();
  }
  // Every language has a name of its own, so no two rows of the picker look the same.
  std::set<std::string_view> seen;
  for (AppLanguage language : AppLanguage::allCases()) {
    // System's name is the empty string, as checked above, so it takes no part in the uniqueness
    // check.
    if (language == AppLanguage::system) continue;
    EXPECT_FALSE(language.nativeName().empty()) << language.rawValue();
    // insert reports false in .second when the name was already seen, which flags a duplicate.
    EXPECT_TRUE(seen.insert(language.nativeName()).second) << language.rawValue();
  }
}

TEST(AppLanguage, RightToLeftCodesAndFolderAliases) {
  // The sets use std::less<> so a lookup can pass a string_view without building a string.
  EXPECT_EQ(rightToLeftLanguages(),
            (std::set<std::string, std::less<>>{"ar", "ur", "pnb", "fa", "he"}));
  // Codes whose table folder has another name: pnb's texts live in lah.lproj and no's in nb.lproj,
  // and the manager tests below write tables only under those folder names.
  EXPECT_EQ(test::LocalizationPeer::lprojAliases(),
            (std::map<std::string, std::string, std::less<>>{{"pnb", "lah"}, {"no", "nb"}}));
}

// ---- resolving the effective language --------------------------------------------------------

TEST(LanguageMatching, OneTagAgainstTheLanguageCodes) {
  // From the rows: case is ignored ("EN-gb" gives en-GB), and empty pieces between hyphens are
  // skipped ("--en--GB--"). A full code match wins (en-GB, en-AU); otherwise the first subtag
  // decides (en-NZ gives en, FR-ca gives fr). Chinese goes by script, then region: TW, HK and MO
  // give zh-Hant, while CN, SG or none give zh-Hans. Punjabi with Arab script or the PNB region
  // goes to pnb. The codes iw, nb and lah stand for he, no and pnb, and a tag that fits nothing
  // gives nullopt.
  struct Case {
    const char* tag;
    std::optional<std::string> expected;
  } cases[] = {
      {"en-GB", "en-GB"},
      {"en-US", "en"},
      {"pt-BR", "pt"},
      {"zh-Hans-HK", "zh-Hans"},
      {"zh-Hans-CN", "zh-Hans"},
      {"zh-Hant-TW", "zh-Hant"},
      {"zh-TW", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-MO", "zh-Hant"},
      {"zh", "zh-Hans"},
      {"zh-CN", "zh-Hans"},
      {"zh-SG", "zh-Hans"},
      {"pa-Arab-PK", "pnb"},
      {"pa-Arab", "pnb"},
      {"pa-PNB", "pnb"},
      {"pa-Guru-IN", "pa"},
      {"pa", "pa"},
      {"iw-IL", "he"},
      {"iw", "he"},
      {"nb-NO", "no"},
      {"nb", "no"},
      {"lah", "pnb"},
      {"lah-PK", "pnb"},
      {"pnb", "pnb"},
      {"en-AU", "en-AU"},
      {"en-NZ", "en"},
      {"EN-gb", "en-GB"},
      {"FR-ca", "fr"},
      {"de-DE", "de"},
      {"fil-PH", "fil"},
      {"or-IN", "or"},
      {"--en--GB--", "en-GB"},
      {"sr-Latn-RS", std::nullopt},
      {"xx", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::LocalizationPeer::matchLanguage(c.tag, test::LocalizationPeer::languageCodes()),
              c.expected)
        << c.tag;
  }
}

// A renamed code maps only to a new code that is present: with just en and de offered, iw and nb
// find nothing, while de-AT still falls back to its base de.
TEST(LanguageMatching, OldCodesNeedTheirNewCodeAmongTheCandidates) {
  const std::vector<std::string> fewer{"en", "de"};
  EXPECT_EQ(test::LocalizationPeer::matchLanguage("iw-IL", fewer), std::nullopt);
  EXPECT_EQ(test::LocalizationPeer::matchLanguage("nb", fewer), std::nullopt);
  EXPECT_EQ(test::LocalizationPeer::matchLanguage("de-AT", fewer), "de");
}

TEST(LanguageMatching, ResolvingAChoice) {
  using List = std::vector<std::string>;
  // Any explicit choice returns its own code whatever the preferred list holds. System walks the
  // preferred tags in order and takes the first that matches (sr-Latn-RS is passed over), and
  // falls back to "en" when none does or the list is empty.
  struct Case {
    AppLanguage choice;
    List preferred;
    std::string expected;
  } cases[] = {
      {AppLanguage::system, {"sr-Latn-RS", "de-DE"}, "de"},
      {AppLanguage::system, {"sr-Latn-RS", "xx-YY"}, "en"},
      {AppLanguage::system, {}, "en"},
      {AppLanguage::system, {"zh-Hant-TW", "en-US"}, "zh-Hant"},
      {AppLanguage::system, {"ja-JP", "zh-Hans-CN"}, "ja"},
      {AppLanguage::fr, {"de-DE"}, "fr"},
      {AppLanguage::enGB, {}, "en-GB"},
      {AppLanguage::or_, {"en"}, "or"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::LocalizationPeer::resolveLanguage(c.choice, c.preferred), c.expected)
        << c.choice.rawValue();
  }
}

// ---- formatting ------------------------------------------------------------------------------

TEST(FormatText, PlaceholdersTakeTheirArguments) {
  using Args = std::vector<FormatArg>;
  // Under %lu and %llu the signed -1 is read as unsigned 64 bits, giving 18446744073709551615.
  const std::int64_t minusOne = -1;
  // From the rows: %@ prints any argument, an integer placeholder cuts a double (3.9 gives 3) and
  // prints a string as is, and %f takes an integer as a double. %% is one percent sign, and n$
  // picks an argument by 1-based position and may repeat. A placeholder with no argument left, an
  // out-of-range position, and %s, %x, a width such as %5d or a lone trailing % all stay in the
  // text unchanged. Arguments beyond those used are ignored.
  struct Case {
    const char* format;
    Args args;
    const char* expected;
  } cases[] = {
      {"%@ connected", {std::string("Pixel")}, "Pixel connected"},
      {"%d / %i / %ld / %lld",
       {std::int64_t{1}, std::int64_t{-2}, std::int64_t{3}, std::int64_t{4000000000}},
       "1 / -2 / 3 / 4000000000"},
      {"%u %lu %llu",
       {std::int64_t{7}, minusOne, minusOne},
       "7 18446744073709551615 18446744073709551615"},
      {"%f|%.2f|%.0f|%.1f", {1.5, 3.14159, 2.5, std::int64_t{2}}, "1.500000|3.14|2|2.0"},
      {"100%% at %d%%", {std::int64_t{48}}, "100% at 48%"},
      {"%2$@ then %1$@", {std::string("one"), std::string("two")}, "two then one"},
      {"%1$d:%1$d", {std::int64_t{5}}, "5:5"},
      {"%@ and %@", {std::string("only")}, "only and %@"},
      {"%3$@!", {std::string("a")}, "%3$@!"},
      {"%s %x %5d %", {std::int64_t{1}}, "%s %x %5d %"},
      {"%@ / %@", {std::int64_t{42}, 2.5}, "42 / 2.5"},
      {"%d", {3.9}, "3"},
      {"%d", {std::string("text")}, "text"},
      {"no placeholders", {std::string("unused")}, "no placeholders"},
      {"中文 %@。", {std::string("名字")}, "中文 名字。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::LocalizationPeer::formatText(c.format, c.args), c.expected) << c.format;
  }
}

TEST(FormatText, ArgumentsOfEveryKindConvert) {
  // The largest uint64 passes through makeFormatArg and prints whole, not as a negative number.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(test::LocalizationPeer::formatText("%llu", {makeFormatArg(big)}),
            "18446744073709551615");
  // makeFormatArg accepts a char pointer, a string_view, a string, a short and a float, and each
  // lands in the kind its placeholder expects.
  EXPECT_EQ(test::LocalizationPeer::formatText(
                "%@|%@|%@|%d|%.1f",
                {makeFormatArg("c"), makeFormatArg(std::string_view("sv")),
                 makeFormatArg(std::string("s")), makeFormatArg(short{-3}), makeFormatArg(0.25f)}),
            "c|sv|s|-3|0.2");
}

TEST(FormatText, NumbersIgnoreTheProcessLocale) {
  // Texts must read the same whatever locale the toolkit installs.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The pointer setlocale returns may be overwritten by the next call, so the name is copied
  // before any switch; a null result falls back to "C".
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  // Installed locale names differ between systems; the first name that setlocale accepts is kept.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  // Formatted while the decimal-comma locale is active, before anything is restored.
  const std::string text =
      test::LocalizationPeer::formatText("%.2f %d %f", {1234.5, std::int64_t{1234567}, 0.5});
  // Restored before the skip or the assertion, so later tests run under the old numeric locale
  // either way.
  std::setlocale(LC_NUMERIC, saved.c_str());
  // Without a comma locale the text proves nothing, so the test is skipped rather than passed.
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_EQ(text, "1234.50 1234567 0.500000");
}

// ---- the manager over a test bundle ----------------------------------------------------------

void writeTable(const fs::path& resources, const std::string& folder, const std::string& text) {
  // The manager reads each language from <folder>.lproj/Localizable.strings under Resources.
  fs::create_directories(resources / (folder + ".lproj"));
  // The temporary stream flushes and closes at the end of the statement, so the file is complete
  // before any manager reads it.
  std::ofstream(resources / (folder + ".lproj") / "Localizable.strings") << text;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Laid out as an app bundle, with its tables under Contents/Resources.
    resources_ = dir_.path() / "Orvanta.app/Contents/Resources";
    fs::create_directories(resources_);
    // English is the fallback table; its "count" keeps %% so a test can tell raw text from
    // formatted text.
    writeTable(resources_, "en",
               "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"Hello\";\n"
               "\"only.en\" = \"English only\";\n\"count\" = \"%d items, 100%%\";\n");
    writeTable(resources_, "fr",
               "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"Bonjour\";\n"
               "\"empty.text\" = \"\";\n\"count\" = \"%d éléments\";\n");
    // A table without "app.name" does not count.
    writeTable(resources_, "de", "\"greeting\" = \"Hallo\";\n");
    // Only the alias folders nb and lah exist, so the codes no and pnb must reach them through the
    // alias map.
    writeTable(resources_, "nb", "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"Hei\";\n");
    writeTable(resources_, "lah", "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"lah\";\n");
  }

  Bundle bundle() const { return Bundle(dir_.path() / "Orvanta.app"); }

  // Each call builds a new manager that reads the stored choice from defaults_ when constructed;
  // with no preferred tags, system resolves to "en".
  std::unique_ptr<LocalizationManager> make(std::vector<std::string> preferred = {}) {
    return std::make_unique<LocalizationManager>(defaults_, bundle(), std::move(preferred));
  }

  test::TempDir dir_;
  fs::path resources_;
  // Shared by every make() call, so a choice stored by one manager is what the next one starts
  // from.
  MemoryDefaults defaults_;
};

TEST_F(ManagerTest, StoredChoiceThatNamesNoLanguageMeansSystem) {
  // Anything that is not exactly a case code reads as system, which the preferred tag fr-CA turns
  // into fr. That covers a missing key, a non-string, an unknown or wrongly cased string, and
  // "system" itself. A real code such as zh-Hans is effective even with no table of its own.
  struct Case {
    std::optional<nlohmann::json> stored;
    AppLanguage language;
    std::string effective;
  } cases[] = {
      {std::nullopt, AppLanguage::system, "fr"},
      {nlohmann::json("xx"), AppLanguage::system, "fr"},
      {nlohmann::json(42), AppLanguage::system, "fr"},
      {nlohmann::json(true), AppLanguage::system, "fr"},
      {nlohmann::json("system"), AppLanguage::system, "fr"},
      {nlohmann::json("FR"), AppLanguage::system, "fr"},
      {nlohmann::json("de"), AppLanguage::de, "de"},
      {nlohmann::json("zh-Hans"), AppLanguage::zhHans, "zh-Hans"},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      // Set before make(), since the manager reads the stored value only when it is built.
      defaults_.set("orvanta.language", *c.stored);
    } else {
      defaults_.remove("orvanta.language");
    }
    const auto manager = make({"fr-CA"});
    EXPECT_EQ(manager->language(), c.language) << (c.stored ? c.stored->dump() : "missing");
    EXPECT_EQ(manager->effectiveLanguage(), c.effective);
    // Reading never rewrites what is stored.
    EXPECT_EQ(defaults_.value("orvanta.language"), c.stored);
  }
}

TEST_F(ManagerTest, TextsComeFromTheLanguageThenEnglishThenTheKey) {
  // Lookup goes to the chosen language's table, then to English, then to the key itself. de.lproj
  // counts as no table because it lacks "app.name", and ja has no folder at all.
  struct Case {
    const char* language;
    const char* key;
    const char* expected;
  } cases[] = {
      {"fr", "greeting", "Bonjour"},
      {"fr", "only.en", "English only"},
      {"fr", "no.such.key", "no.such.key"},
      {"fr", "empty.text", ""},     // an empty translation is a text
      {"de", "greeting", "Hello"},  // de.lproj lacks "app.name"
      {"no", "greeting", "Hei"},    // nb.lproj stands in for no.lproj
      {"pnb", "greeting", "lah"},   // lah.lproj stands in for pnb.lproj
      {"ja", "greeting", "Hello"},  // no folder at all
      {"en", "greeting", "Hello"},
  };
  for (const auto& c : cases) {
    defaults_.set("orvanta.language", c.language);
    const auto manager = make();
    EXPECT_EQ(manager->string(c.key), c.expected) << c.language << " " << c.key;
  }
}

TEST_F(ManagerTest, FindingTheTableOfACode) {
  // Here no.lproj exists beside the nb.lproj alias written in SetUp.
  writeTable(resources_, "no", "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"Hei (no)\";\n");
  // A folder named like a table but holding a plain file, and a folder without a table.
  std::ofstream(resources_ / "ko.lproj") << "\"app.name\" = \"x\";";
  // An empty folder: it is named like a table folder but holds no Localizable.strings.
  fs::create_directories(resources_ / "ja.lproj");
  const auto manager = make();
  struct Case {
    const char* code;
    std::optional<std::string> greeting;
  } cases[] = {
      {"no", "Hei (no)"},  // its own folder comes before the alias
      {"pnb", "lah"},       {"fr", "Bonjour"}, {"de", std::nullopt}, {"ko", std::nullopt},
      {"ja", std::nullopt}, {"lah", "lah"},    {"xx", std::nullopt},
  };
  for (const auto& c : cases) {
    // The peer returns the table found for a code, or null. Null covers de (no "app.name"), ko (a
    // plain file), ja (no table file) and xx; "lah" is found directly as a folder name.
    const auto table = test::LocalizationPeer::languageBundle(*manager, c.code);
    if (!c.greeting) {
      EXPECT_EQ(table, nullptr) << c.code;
      continue;
    }
    ASSERT_NE(table, nullptr) << c.code;
    // at() throws when the key is missing, which fails the test instead of reading past it.
    EXPECT_EQ(table->at("greeting"), *c.greeting);
  }
}

TEST_F(ManagerTest, WithoutAnEnglishTableEveryMissingTextIsItsKey) {
  fs::remove_all(resources_ / "en.lproj");
  defaults_.set("orvanta.language", "de");
  // With no usable de table and no English fallback, the key itself is returned.
  EXPECT_EQ(make()->string("greeting"), "greeting");
  defaults_.set("orvanta.language", "fr");
  const auto fr = make();
  EXPECT_EQ(fr->string("greeting"), "Bonjour");
  EXPECT_EQ(fr->string("only.en"), "only.en");
}

TEST_F(ManagerTest, ArgumentsFillPlaceholdersAndTextWithoutArgumentsStaysAsWritten) {
  defaults_.set("orvanta.language", "en");
  const auto manager = make();
  // With arguments the text is formatted, so %d is filled and %% collapses to one sign; without
  // them the table text is returned raw, %% included.
  EXPECT_EQ(manager->string("count", {std::int64_t{3}}), "3 items, 100%");
  EXPECT_EQ(manager->string("count"), "%d items, 100%%");
  // A missing key is its own format string.
  EXPECT_EQ(manager->string("no.such.key", {std::string("x")}), "no.such.key");
  EXPECT_EQ(manager->string("missing %@ key", {std::string("A")}), "missing A key");
  manager->setLanguage(AppLanguage::fr);
  // The number prints without digit grouping after a language switch.
  EXPECT_EQ(manager->string("count", {std::int64_t{1234567}}), "1234567 éléments");
}

TEST_F(ManagerTest, ChoosingALanguageStoresItAndAnnouncesOnlyRealChanges) {
  // de-DE comes first, so the effective language is de; but de.lproj lacks "app.name", so the
  // greeting comes from English.
  const auto manager = make({"de-DE", "fr-FR"});
  EXPECT_EQ(manager->language(), AppLanguage::system);
  EXPECT_EQ(manager->effectiveLanguage(), "de");
  EXPECT_EQ(manager->string("greeting"), "Hello");

  int announced = 0;
  std::string seenInside;
  // The returned id is kept so the observer can be removed later.
  const auto id = manager->addObserver([&] {
    ++announced;
    seenInside = manager->string("greeting");  // the new table is in place when observers run
  });

  manager->setLanguage(AppLanguage::fr);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(seenInside, "Bonjour");
  EXPECT_EQ(manager->language(), AppLanguage::fr);
  EXPECT_EQ(manager->effectiveLanguage(), "fr");
  EXPECT_EQ(defaults_.stringValue("orvanta.language"), "fr");

  // The same choice again: nothing is stored, nothing is announced.
  defaults_.remove("orvanta.language");
  manager->setLanguage(AppLanguage::fr);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(defaults_.value("orvanta.language"), std::nullopt);

  manager->setLanguage(AppLanguage::system);
  EXPECT_EQ(announced, 2);
  // System is stored as the string "system", not by removing the key.
  EXPECT_EQ(defaults_.stringValue("orvanta.language"), "system");
  EXPECT_EQ(manager->effectiveLanguage(), "de");
  EXPECT_EQ(manager->string("greeting"), "Hello");

  manager->removeObserver(id);
  // This change is made after removal, so the count stays at 2; "no" reads its texts from the
  // nb.lproj alias.
  manager->setLanguage(AppLanguage::no);
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(manager->string("greeting"), "Hei");

  // A new manager starts from the stored choice.
  EXPECT_EQ(make()->language(), AppLanguage::no);
}

TEST_F(ManagerTest, WebPageAddresses) {
  // Slashes around the path are trimmed and it ends with exactly one. Plain "en" adds no language
  // segment, while every other code, en-GB included, inserts its code before the path.
  struct Case {
    const char* language;
    const char* path;
    const char* expected;
  } cases[] = {
      {"en", "terms", "https://orvanta.example/orvanta/terms/"},
      {"en", "/terms/", "https://orvanta.example/orvanta/terms/"},
      {"zh-Hans", "terms", "https://orvanta.example/orvanta/zh-Hans/terms/"},
      {"zh-Hans", "//privacy//", "https://orvanta.example/orvanta/zh-Hans/privacy/"},
      {"en-GB", "audio-component", "https://orvanta.example/orvanta/en-GB/audio-component/"},
  };
  for (const auto& c : cases) {
    defaults_.set("orvanta.language", c.language);
    EXPECT_EQ(make()->webPageURL(c.path), c.expected) << c.language << " " << c.path;
  }

  // The site comes from Info.json when the bundle names one.
  std::ofstream(dir_.path() / "Orvanta.app/Contents/Info.json")
      << R"({"OrvantaWebSite": "https://site.test/"})";
  defaults_.set("orvanta.language", "fr");
  EXPECT_EQ(make()->webPageURL("terms"), "https://site.test/orvanta/fr/terms/");
}

// ---- the shared manager and `localized` ------------------------------------------------------

TEST_F(ManagerTest, LocalizedLooksUpThroughTheSharedManager) {
  // A separate defaults store, handed to the environment, is the one the shared manager reads; the
  // fixture's defaults_ stays untouched until the end.
  auto defaults = std::make_shared<MemoryDefaults>();
  defaults->set("orvanta.language", "fr");
  Environment env;
  env.defaults = defaults;
  env.paths = test::pathsUnder(dir_.path());
  env.bundle = std::make_shared<Bundle>(bundle());
  env.preferredLanguages = {"en-US"};
  setEnvironment(env);
  // Drops any shared manager, so the next shared() builds one from the environment just installed.
  test::LocalizationPeer::setShared(nullptr);

  EXPECT_EQ(localized("greeting"), "Bonjour");
  // localized takes the arguments directly, and 2 fills the %d of the French "count".
  EXPECT_EQ(localized("count", 2), "2 éléments");
  EXPECT_EQ(localized("only.en"), "English only");
  EXPECT_EQ(localized("nowhere"), "nowhere");
  // Repeated calls give the same instance until it is replaced.
  EXPECT_EQ(LocalizationManager::shared(), LocalizationManager::shared());

  LocalizationManager::shared()->setLanguage(AppLanguage::system);
  // System resolves through the environment's preferred tag en-US to "en".
  EXPECT_EQ(localized("greeting"), "Hello");
  EXPECT_EQ(defaults->stringValue("orvanta.language"), "system");

  // A replaced manager answers from then on.
  defaults_.set("orvanta.language", "nb");
  // The fixture manager is built over defaults_ with no preferred tags.
  test::LocalizationPeer::setShared(make());
  EXPECT_EQ(localized("greeting"), "Hello");  // a stored "nb" names no case: system, then "en"
  // Reset so no later test sees a manager tied to this fixture's temporary folder.
  test::LocalizationPeer::setShared(nullptr);
}

}  // namespace
