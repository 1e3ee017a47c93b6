/*
 * Tests parseStrings, the reader of tables of quoted "key" = "value"; entries with comments and
 * escapes, and readStringsFile, which loads such a table from disk or gives nullopt for a missing
 * file. The cases pin down the grammar and show that a malformed entry is dropped while the rest
 * of the text still parses. Thousands of random texts check that the reader returns on any input.
 */
#include "support/strings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

TEST(StringsFile, ReadsEntriesCommentsAndEscapes) {
  struct Case {
    const char* text;
    StringsTable expected;
  } cases[] = {
      {R"("a" = "b";)", {{"a", "b"}}},
      {"\"a\"=\"b\";\"c\" = \"d\" ;", {{"a", "b"}, {"c", "d"}}},
      {"\n\n  \"a\"\n  =\n  \"b\"\n  ;\n", {{"a", "b"}}},
      {"// line comment \"x\" = \"y\";\n\"a\" = \"b\"; // trailing\n", {{"a", "b"}}},
      {"/* block\n \"x\" = \"y\";\n*/ \"a\" /* inside */ = \"b\";", {{"a", "b"}}},
      {R"("q" = "say \"hi\" \\ done";)", {{"q", "say \"hi\" \\ done"}}},
      {R"("n" = "one\ntwo\tthree\r";)", {{"n", "one\ntwo\tthree\r"}}},
      {R"("u" = "caf\u00e9 \u4E2D \uD83D\uDE00";)", {{"u", "café 中 😀"}}},
      {R"("empty" = "";)", {{"empty", ""}}},
      {R"("k" = "first"; "k" = "second";)", {{"k", "second"}}},
      {"\xEF\xBB\xBF\"bom\" = \"ok\";", {{"bom", "ok"}}},
      {"\"z\" = \"中文 %@\";", {{"z", "中文 %@"}}},
      {"", {}},
      {"/* never closed \"a\" = \"b\";", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStrings(c.text), c.expected) << c.text;
  }
}

TEST(StringsFile, MalformedLineIsSkippedAndTheNextLineStillCounts) {
  // Each broken entry sits on its own line between two good ones; the reader drops it and
  // recovers, so "after" is still read.
  const char* broken[] = {
      R"("a" = "b")",             // no semicolon
      R"("a" "b";)",              // no equals sign
      R"(a = "b";)",              // unquoted key
      R"("a" = b;)",              // unquoted value
      R"("a" = "b\q";)",          // unknown escape
      R"("a" = "\u12";)",         // short unicode escape
      R"("a" = "\uDE00";)",       // lone low surrogate
      R"("a" = "\uD83Dx";)",      // high surrogate without its pair
      R"("a" = "unterminated;)",  // quote never closed on its line
      R"("a" = "b\)",             // backslash at the end of the line
      R"(= "b";)",
      R"(;;;)",
  };
  for (const char* line : broken) {
    const std::string text = std::string("\"before\" = \"1\";\n") + line + "\n\"after\" = \"2\";\n";
    const StringsTable expected{{"before", "1"}, {"after", "2"}};
    EXPECT_EQ(parseStrings(text), expected) << line;
  }
}

TEST(StringsFile, ArbitraryInputNeverCrashes) {
  // Texts built from the characters the reader reacts to, plus random bytes.
  const std::string alphabet = "\"\\=;/*\n\r\t uU0123456789abcdefDdE8\xE4\xB8\xAD";
  // A fixed seed makes every run build the same texts, so a failing one can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 80);
    for (int i = 0; i < length; ++i) {
      // About one byte in eight is fully random, so bytes outside the alphabet reach the reader
      // too.
      text.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 256)
                                    : alphabet[rng() % alphabet.size()]);
    }
    const StringsTable table = parseStrings(text);
    // A loose bound: each entry uses at least one byte of the text, so the table cannot hold more
    // entries than the text has bytes.
    EXPECT_LE(table.size(), text.size());
  }
}

TEST(StringsFile, ReadsAFileAndReportsAMissingOne) {
  test::TempDir dir;
  const auto file = dir.path() / "Localizable.strings";
  std::ofstream(file) << "/* test */\n\"app.name\" = \"Orvanta\";\n";
  const auto table = readStringsFile(file);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->at("app.name"), "Orvanta");
  // A missing file gives nullopt, which is distinct from the empty table of an empty file.
  EXPECT_EQ(readStringsFile(dir.path() / "missing.strings"), std::nullopt);
}

}  // namespace
