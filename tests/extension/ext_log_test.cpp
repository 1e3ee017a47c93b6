// ext.log: where it lives, its lines, and its trimming.
#include "extension/ext_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/diag_log.h"
#include "test_support/file_size_limit.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(ExtLogLocation, PrefersAnExistingGroupFolderThenTheAppGroup) {
  test::TempDir dir;
  const Paths paths = test::pathsUnder(dir.path());
  const fs::path realHome = dir.path() / "real";

  // Nothing there yet: the app group's container, created.
  auto plain = extLogLocation(paths, realHome);
  EXPECT_EQ(plain, appGroupContainer(paths) / "ext.log");
  EXPECT_TRUE(fs::is_directory(appGroupContainer(paths)));

  // A group folder of this app in the real home comes first; others do not count.
  const fs::path groups = realHome / "Library/Group Containers";
  fs::create_directories(groups / "TEAM.com.velmodine.other");
  fs::create_directories(groups / "ABCDE12345.com.velmodine.orvanta");
  EXPECT_EQ(extLogLocation(paths, realHome), groups / "ABCDE12345.com.velmodine.orvanta/ext.log");

  // Where not even the app group can be made, the home folder takes it.
  test::TempDir other;
  Paths blocked = test::pathsUnder(other.path());
  fs::create_directories(blocked.data.parent_path());
  std::ofstream(blocked.data) << "a file where the data folder should be";
  EXPECT_EQ(extLogLocation(blocked, other.path() / "nobody"), blocked.home / "ext.log");
}

class ExtLogWriting : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir.path() / "ext.log";
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  std::shared_ptr<ExtFileLog> log =
      ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"), file);
};

TEST_F(ExtLogWriting, LinesAreStampedAndKeepCallOrder) {
  log->log("first 一");
  log->log("second");
  EXPECT_FALSE(fs::exists(file)) << "nothing is written on the caller's thread";
  dispatcher->runUntilIdle();
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  std::regex format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
  EXPECT_EQ(m[1], "first 一");
  ASSERT_TRUE(std::regex_match(lines[1], m, format));
  EXPECT_EQ(m[1], "second");

  auto silent = ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"), std::nullopt);
  silent->log("dropped");
  dispatcher->runUntilIdle();
  EXPECT_EQ(readLines(file).size(), 2u);
}

TEST_F(ExtLogWriting, TheTwoHundredthLineTrimsAFileThatGrewTooLarge) {
  struct Case {
    std::uintmax_t size;
    bool deleted;
  };
  for (const Case c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove(file);
    auto fresh = ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"), file);
    for (int i = 1; i < 200; ++i) fresh->log("line " + std::to_string(i));
    dispatcher->runUntilIdle();
    // Grow the file to the size under test just before the 200th line.
    fs::resize_file(file, c.size);
    fresh->log("line 200");
    dispatcher->runUntilIdle();
    auto lines = readLines(file);
    if (c.deleted) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("line 200"), std::string::npos);
    } else {
      EXPECT_GT(fs::file_size(file), c.size);
      EXPECT_NE(lines.back().find("line 200"), std::string::npos);
    }
    // Between checks the file is not measured: line 201 leaves even a large file alone.
    fs::resize_file(file, 2'000'000);
    fresh->log("line 201");
    dispatcher->runUntilIdle();
    EXPECT_GT(fs::file_size(file), 2'000'000u);
  }
}

// Lines that come while the file cannot be opened are kept, stamped when they came, and
// written before the next line that can be; no more than kExtLogKeptLines of them, the
// earliest.
TEST_F(ExtLogWriting, LinesThatCannotBeWrittenAreKeptForTheNextThatCan) {
  struct Case {
    int blocked;  // lines logged while the file cannot be opened
    std::size_t kept;
  };
  for (const Case c : {Case{2, 2}, Case{int(kExtLogKeptLines) + 50, kExtLogKeptLines}}) {
    SCOPED_TRACE(c.blocked);
    fs::remove_all(file);
    // A folder at the file's place: opening it for writing fails.
    fs::create_directories(file);
    for (int i = 1; i <= c.blocked; ++i) log->log("kept " + std::to_string(i));
    dispatcher->runUntilIdle();
    fs::remove(file);
    log->log("after");
    dispatcher->runUntilIdle();
    auto lines = readLines(file);
    ASSERT_EQ(lines.size(), c.kept + 1);
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), "kept " + std::to_string(i + 1));
    }
    EXPECT_EQ(lines.back().substr(lines.back().find("] ") + 2), "after");
    // Written once: the next line comes alone.
    log->log("next");
    dispatcher->runUntilIdle();
    EXPECT_EQ(readLines(file).size(), c.kept + 2);
  }
}

TEST_F(ExtLogWriting, LinesThatFindTheDiskFullAreKeptForTheNextThatFitsAgain) {
  log->log("first");
  dispatcher->runUntilIdle();
  const auto size = fs::file_size(file);
  {
    // The file can open but not grow, as on a full disk: the writes fail after the open.
    test::FileSizeLimit full(size);
    log->log("kept 1");
    log->log("kept 2");
    dispatcher->runUntilIdle();
  }
  EXPECT_EQ(fs::file_size(file), size);
  log->log("after");
  dispatcher->runUntilIdle();
  std::vector<std::string> messages;
  for (const auto& line : readLines(file)) messages.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "kept 1", "kept 2", "after"}));
}

}  // namespace
