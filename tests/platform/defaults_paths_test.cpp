#include <gtest/gtest.h>

#include <fstream>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "test_support/other_user.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

TEST(Defaults, BooleanReadingFollowsUserDefaultsRules) {
  struct Case {
    nlohmann::json stored;
    bool expected;
  } cases[] = {
      {true, true},  {false, false}, {1, true},        {0, false},
      {2.5, true},   {"YES", true},  {"true", true},   {"1", true},
      {"no", false}, {"", false},    {nullptr, false}, {nlohmann::json::array({1}), false},
  };
  MemoryDefaults d;
  EXPECT_FALSE(d.boolValue("missing"));
  for (const auto& c : cases) {
    d.set("k", c.stored);
    EXPECT_EQ(d.boolValue("k"), c.expected) << c.stored.dump();
  }
}

TEST(Defaults, TypedReadsGiveNothingForOtherTypes) {
  MemoryDefaults d;
  d.set("s", "text");
  d.set("n", 42);
  d.set("big", 18446744073709551615ull);
  EXPECT_EQ(d.stringValue("s"), "text");
  EXPECT_EQ(d.stringValue("n"), std::nullopt);
  EXPECT_EQ(d.integerValue("n"), 42);
  EXPECT_EQ(d.integerValue("s"), std::nullopt);
  EXPECT_EQ(d.integerValue("big"), std::nullopt);
  d.remove("s");
  EXPECT_EQ(d.value("s"), std::nullopt);
}

TEST(FileDefaults, ValuesSurviveReopeningAndABrokenFileStartsEmpty) {
  test::TempDir dir;
  auto file = dir.path() / "config/orvanta/defaults.json";
  {
    FileDefaults d(file);
    d.set("orvanta.language", "de");
    d.set("orvanta.streamEnabled", false);
  }
  FileDefaults reopened(file);
  EXPECT_EQ(reopened.stringValue("orvanta.language"), "de");
  EXPECT_EQ(reopened.value("orvanta.streamEnabled"), nlohmann::json(false));

  std::ofstream(file) << "{ not json";
  FileDefaults broken(file);
  EXPECT_EQ(broken.value("orvanta.language"), std::nullopt);
  broken.set("a", 1);  // and it recovers on the next write
  EXPECT_EQ(FileDefaults(file).integerValue("a"), 1);
}

TEST(Paths, LiteralPathsGoUnderTheRoot) {
  Paths p;
  p.root = "/r";
  EXPECT_EQ(p.resolve("/tmp/orvanta-log-on"), "/r/tmp/orvanta-log-on");
  EXPECT_EQ(p.resolve("/Users/Shared/Orvanta"), "/r/Users/Shared/Orvanta");
  p.root = "/";
  EXPECT_EQ(p.resolve("/tmp/x"), "/tmp/x");
}

// The developer switches sit in folders every user can write to: only what this user (or root)
// put there counts, and a link counts only when it and its target both do.
TEST(Paths, OnlyEntriesOfThisUserOrRootCount) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "own") << "";
  std::ofstream(d / "other") << "";
  ASSERT_TRUE(test::giveToOtherUser(d / "other"));
  fs::create_directory(d / "own folder");
  fs::create_directory(d / "other folder");
  ASSERT_TRUE(test::giveToOtherUser(d / "other folder"));
  fs::create_symlink(d / "own", d / "own link to own");
  fs::create_symlink(d / "other", d / "own link to other");
  fs::create_symlink(d / "own", d / "other link to own");
  ASSERT_TRUE(test::giveToOtherUser(d / "other link to own"));
  fs::create_symlink(d / "missing", d / "own dangling link");
  struct Case {
    const char* name;
    bool counts;
  };
  const Case cases[] = {
      {"missing", false},
      {"own", true},
      {"other", false},
      {"own folder", true},
      {"other folder", false},
      {"own link to own", true},
      {"own link to other", false},
      {"other link to own", false},
      {"own dangling link", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnedByUserOrRoot(d / c.name), c.counts) << c.name;
  }
}

TEST(Bundle, ResourcesAndInfoValues) {
  test::TempDir dir;
  auto root = dir.path() / "Orvanta.app";
  std::filesystem::create_directories(root / "Contents/Resources/en.lproj");
  std::ofstream(root / "Contents/Info.json") << R"({"CFBundleVersion": "7", "Number": 3})";
  Bundle b(root);
  EXPECT_EQ(b.infoString("CFBundleVersion"), "7");
  EXPECT_EQ(b.infoString("Number"), std::nullopt);
  EXPECT_EQ(b.infoString("Missing"), std::nullopt);
  EXPECT_EQ(b.resourcePath("en", "lproj"), root / "Contents/Resources/en.lproj");
  EXPECT_EQ(b.resourcePath("de", "lproj"), std::nullopt);
  EXPECT_EQ(b.resourcePath("..", "lproj"), std::nullopt);
  EXPECT_EQ(b.resourcePath("../Resources/en", "lproj"), std::nullopt);

  Bundle empty(dir.path() / "nothing");
  EXPECT_EQ(empty.infoString("CFBundleVersion"), std::nullopt);
}

}  // namespace
