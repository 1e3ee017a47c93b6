// The app directory that the build assembles: Info.json and the string tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "support/localization.h"
#include "support/strings_file.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

fs::path fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  const auto english = readStringsFile(sourceResources() / "en.lproj/Localizable.strings");
  ASSERT_TRUE(english.has_value());
  std::set<std::string> englishKeys;
  for (const auto& [key, text] : *english) englishKeys.insert(key);

  int tables = 0;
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
      if (!line.empty() && line[0] == '"') ++entryLines;
    }
    EXPECT_EQ(table->size(), static_cast<std::size_t>(entryLines));

    std::set<std::string> keys;
    for (const auto& [key, text] : *table) {
      keys.insert(key);
      EXPECT_FALSE(text.empty()) << key;
    }
    for (const auto& key : required) EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_EQ(keys, englishKeys) << "every table defines exactly the keys of the English one";
  }
  EXPECT_GE(tables, 2);
}

TEST_F(AppBundleTest, TheManagerFindsTheBundledTables) {
  MemoryDefaults defaults;
  defaults.set("orvanta.language", "zh-Hans");
  LocalizationManager manager(defaults, Bundle(app()), {"en-US"});
  EXPECT_EQ(manager.string("app.name"), "Orvanta");
  EXPECT_EQ(manager.string("stream.status.failed", {std::string("超时")}), "连接失败：超时");
  EXPECT_EQ(manager.webPageURL("terms"), "https://orvanta.example/orvanta/zh-Hans/terms/");

  manager.setLanguage(AppLanguage::system);
  EXPECT_EQ(manager.effectiveLanguage(), "en");
  EXPECT_EQ(manager.string("stream.status.failed", {std::string("timed out")}),
            "Connection failed: timed out");
  EXPECT_EQ(manager.webPageURL("/privacy/"), "https://orvanta.example/orvanta/privacy/");

  manager.setLanguage(AppLanguage::ja);  // no table yet: English texts
  EXPECT_EQ(manager.string("voice.style.deep"), "Deep");
}

}  // namespace
