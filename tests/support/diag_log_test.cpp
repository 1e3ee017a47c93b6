/*
 * Tests the DiagLog and CameraLog writers against an environment built in a temporary folder. The
 * fixture installs Paths, a memory defaults store and a bundle through setEnvironment, then turns
 * writers on by the defaults key, a flag file or the shared folder, and reads back what lands in
 * diag.log. The cases cover which switch turns which writer on, switches owned by another user,
 * UTC stamps, and trimming past a million bytes by the camera writer alone. They also cover the
 * fallback to the caches or temporary folder, links, FIFOs and folders at the log's place, partial
 * appends, and finding the extension log.
 */
#include "support/diag_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include "platform/environment.h"
#include "platform/unique_fd.h"
#include "test_support/file_size_limit.h"
#include "test_support/other_user.h"
#include "test_support/paths_under.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

using test::readFile;

// Parent folders are created first, so a case can put a file anywhere under its tree. Binary mode
// keeps the bytes exact, which the size checks of the trimming and appending tests depend on.
void writeFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// getline drops each newline. A missing file gives an empty vector, which is how the tests say
// that nothing was written.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of every line ("[date] message").
std::vector<std::string> messagesOf(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& line : linesOf(file)) {
    // Only the first "] " counts, so a message such as "connect: 已连接 [x]" keeps its own brackets.
    // A line without a stamp, such as a raw "old line", is kept whole.
    const auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

class DiagLogTest : public ::testing::Test {
 protected:
  // Every test starts in the fixture's own folder. Table-driven tests call install again with a
  // fresh folder for each case.
  void SetUp() override { install(test::pathsUnder(dir_.path())); }

  // paths_ is set before the environment, so flagFile() and the other helpers resolve against what
  // the writers now see. defaults_ is shared, so set() calls made after install still reach the
  // writers.
  void install(const Paths& paths) {
    paths_ = paths;
    Environment env;
    env.defaults = defaults_;
    env.paths = paths;
    env.bundle = std::make_shared<Bundle>(dir_.path() / "Orvanta.app");
    setEnvironment(env);
  }

  void setFlagFile(bool on) {
    if (on) {
      writeFile(flagFile(), "");
    } else {
      fs::remove(flagFile());
    }
  }

  // The system paths are resolved through the installed Paths rather than used as written, so each
  // installed tree has its own flag file and shared folder.
  fs::path flagFile() const { return paths_.resolve("/tmp/orvanta-log-on"); }
  fs::path sharedFolder() const { return paths_.resolve("/Users/Shared/Orvanta"); }
  fs::path sharedLog() const { return sharedFolder() / "diag.log"; }
  fs::path cacheFolder() const { return paths_.cache / "Orvanta"; }
  fs::path cacheLog() const { return cacheFolder() / "diag.log"; }

  test::TempDir dir_;
  std::shared_ptr<MemoryDefaults> defaults_ = std::make_shared<MemoryDefaults>();
  Paths paths_;
};

// A row of the table reads: defaults key, flag file and shared folder are the switches, and the
// last two fields are the writers expected to write. With only the shared folder present, the
// camera writer writes and the general one does not.
TEST_F(DiagLogTest, SwitchesDecideWhichWriterWrites) {
  struct Case {
    const char* name;
    bool defaultsOn;
    bool flagFile;
    bool sharedFolder;
    bool generalWrites;
    bool cameraWrites;
  } cases[] = {
      {"all off", false, false, false, false, false},
      {"defaults key", true, false, false, true, true},
      {"flag file", false, true, false, true, true},
      {"shared folder only", false, false, true, false, true},
      {"everything on", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    // A new tree per case keeps the flag file, the folder and the log of one row out of the next.
    install(test::pathsUnder(caseDir.path()));
    defaults_->set("orvanta.cameraTestLog", c.defaultsOn);
    setFlagFile(c.flagFile);
    if (c.sharedFolder) fs::create_directories(sharedFolder());

    DiagLog::log("general: 一般");
    CameraLog::log("camera: 相机");

    std::vector<std::string> expected;
    if (c.generalWrites) expected.push_back("general: 一般");
    if (c.cameraWrites) expected.push_back("camera: 相机");
    EXPECT_EQ(messagesOf(sharedLog()), expected);
    // The caches folder is only a fallback, so while the shared folder can be used it must never
    // appear.
    EXPECT_FALSE(fs::exists(cacheFolder()));
    if (!c.generalWrites && !c.cameraWrites) {
      EXPECT_FALSE(fs::exists(sharedFolder())) << "a writer that is off must create nothing";
    }
  }
}

// Another local user may create the flag file or the shared folder first: theirs switch
// neither writer on; the same file made by this user does.
TEST_F(DiagLogTest, SwitchesOfAnotherUserAreIgnored) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  setFlagFile(true);
  fs::create_directories(sharedFolder());
  // Both switches are handed to another user, so neither writer may count them, and no log may
  // appear in either place.
  ASSERT_TRUE(test::giveToOtherUser(flagFile()));
  ASSERT_TRUE(test::giveToOtherUser(sharedFolder()));
  DiagLog::log("general, another user's switch");
  CameraLog::log("camera, another user's switches");
  EXPECT_FALSE(fs::exists(sharedLog()));
  EXPECT_FALSE(fs::exists(cacheLog()));

  // Only the flag file is taken back, which turns the general writer on again. The shared folder
  // is still the other user's, yet the line is expected in it.
  ASSERT_EQ(::lchown(flagFile().c_str(), ::geteuid(), ::getegid()), 0);
  DiagLog::log("general, own switch");
  EXPECT_EQ(messagesOf(sharedLog()), (std::vector<std::string>{"general, own switch"}));
}

TEST_F(DiagLogTest, FindingTheLocationCreatesTheSharedFolderWhichSwitchesTheCameraWriterOn) {
  defaults_->set("orvanta.cameraTestLog", true);
  // Finding the log location with the defaults key on creates the shared folder.
  DiagLog::log("first");
  ASSERT_TRUE(fs::is_directory(sharedFolder()));

  // With the key off, the general writer stops. The folder it created now keeps the camera writer
  // on.
  defaults_->set("orvanta.cameraTestLog", false);
  DiagLog::log("general, now off");
  CameraLog::log("camera, still on");
  EXPECT_EQ(messagesOf(sharedLog()), (std::vector<std::string>{"first", "camera, still on"}));
  EXPECT_EQ(CameraLog::diagLogURL(), sharedLog());
}

TEST_F(DiagLogTest, LinesAreStampedInUtc) {
  // Fixed times make the format exact: a bracketed UTC stamp with "+0000", one space, the message
  // untouched, and a newline.
  EXPECT_EQ(diag::formatLine("connect: 已连接 [x]",
                             std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                 std::chrono::hours{10} + std::chrono::minutes{16} +
                                 std::chrono::seconds{11}),
            "[2026-12-16 10:16:11 +0000] connect: 已连接 [x]\n");
  // An empty message still gets the space after the bracket and the newline. A bare day means
  // midnight.
  EXPECT_EQ(diag::formatLine("", std::chrono::sys_days{std::chrono::year{2001} / 1 / 2}),
            "[2001-01-02 00:00:00 +0000] \n");

  setFlagFile(true);
  // The log call is bracketed by two clock reads, so the stamp written must fall between them.
  const auto before = std::chrono::system_clock::now();
  DiagLog::log("virtualmic: 消息");
  const auto after = std::chrono::system_clock::now();
  const std::string content = readFile(sharedLog());
  std::smatch m;
  const std::regex line(
      R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \+0000\] virtualmic: 消息\n$)");
  ASSERT_TRUE(std::regex_match(content, m, line)) << content;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, which matches the "+0000" in the line.
  const auto stamped = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The stamp drops fractions of a second, so before is floored to whole seconds. Without that, a
  // stamp of 10:16:11 would fail against a before of 10:16:11.4.
  EXPECT_GE(stamped, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(stamped, after);
}

TEST_F(DiagLogTest, OnlyTheCameraWriterTrimsAndOnlyPastAMillionBytes) {
  struct Case {
    const char* name;
    bool camera;
    std::size_t size;
    bool trimmed;
  } cases[] = {
      {"camera at 1,000,000", true, 1'000'000, false},
      {"camera at 1,000,001", true, 1'000'001, true},
      {"camera at 3,000,000", true, 3'000'000, true},
      {"general at 1,000,001", false, 1'000'001, false},
      {"general at 3,000,000", false, 3'000'000, false},
  };
  // The stamp has fixed-width fields, so the length does not depend on the time. "[1970-01-01
  // 00:00:00 +0000] next line\n" is 28 + 9 + 1 = 38 bytes.
  const std::size_t lineLength = diag::formatLine("next line", {}).size();
  setFlagFile(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler(c.size, 'x');
    // The log is overwritten for each case, so only that case's filler comes before the new line.
    writeFile(sharedLog(), filler);
    if (c.camera) {
      CameraLog::log("next line");
    } else {
      DiagLog::log("next line");
    }
    const std::string content = readFile(sharedLog());
    // A trim throws away all earlier content. After 1,000,001 bytes of filler, the file holds just
    // the 38-byte line, while 1,000,000 bytes grow to 1,000,038.
    if (c.trimmed) {
      EXPECT_EQ(content.size(), lineLength);
      EXPECT_EQ(messagesOf(sharedLog()), std::vector<std::string>{"next line"});
    } else {
      EXPECT_EQ(content.size(), c.size + lineLength);
      EXPECT_EQ(content.compare(0, c.size, filler), 0);
      EXPECT_TRUE(content.ends_with(" +0000] next line\n"));
    }
  }
}

// Both writers write to the folder "Orvanta" of the caches folder (or of the temporary folder
// when there is no caches folder) once the shared folder cannot be used.
void expectFallback(const fs::path& expected) {
  // Both writers must end up in the same fallback file, and diagLogURL must name it.
  DiagLog::log("general");
  CameraLog::log("camera");
  EXPECT_EQ(CameraLog::diagLogURL(), expected);
  EXPECT_EQ(messagesOf(expected), (std::vector<std::string>{"general", "camera"}));
}

TEST_F(DiagLogTest, SharedPathHeldByAFileFallsBackToTheCachesFolder) {
  for (bool withCaches : {true, false}) {
    SCOPED_TRACE(withCaches ? "caches folder" : "no caches folder");
    test::TempDir caseDir;
    Paths paths = test::pathsUnder(caseDir.path());
    // An empty caches path sends the fallback to paths.temp instead.
    if (!withCaches) paths.cache.clear();
    install(paths);
    // A file at the shared folder's place also switches the camera writer on.
    writeFile(sharedFolder(), "a file, not a folder");
    defaults_->set("orvanta.cameraTestLog", true);
    expectFallback((withCaches ? paths.cache : paths.temp) / "Orvanta/diag.log");
    // The file sitting at the shared folder's place is neither replaced nor written into.
    EXPECT_EQ(readFile(sharedFolder()), "a file, not a folder");
  }
}

TEST_F(DiagLogTest, ReadOnlySharedFolderFallsBackToTheCachesFolder) {
  // Root ignores mode bits, so 0555 would not make the folder read-only for it.
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, where mode 0555 does not stop writes; "
                    "SharedPathHeldByAFileFallsBackToTheCachesFolder covers the fallback";
  }
  fs::create_directories(sharedFolder());
  // 0555 lets the folder be read and entered but not written, which forces the fallback.
  fs::permissions(sharedFolder(), fs::perms(0555));
  defaults_->set("orvanta.cameraTestLog", true);
  expectFallback(cacheLog());
  EXPECT_FALSE(fs::exists(sharedLog()));
  // Write permission is given back so that the temporary folder can be removed afterwards.
  fs::permissions(sharedFolder(), fs::perms(0755));
}

TEST_F(DiagLogTest, AppendingKeepsTheFileAndNeverFollowsASymbolicLink) {
  setFlagFile(true);
  fs::create_directories(sharedFolder());

  // An existing file is appended to in place: same inode, old content first.
  writeFile(sharedLog(), "old line\n");
  struct stat before {};
  ASSERT_EQ(::stat(sharedLog().c_str(), &before), 0);
  DiagLog::log("appended");
  struct stat after {};
  ASSERT_EQ(::stat(sharedLog().c_str(), &after), 0);
  // The same inode shows the line was appended to the existing file, not written through a
  // replacement.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(messagesOf(sharedLog()), (std::vector<std::string>{"old line", "appended"}));

  // A link at diag.log, to a small file, a large file and to nothing: neither writer writes
  // through it, trims it or replaces it.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::optional<std::string> target;
  } cases[] = {
      {"small target", std::string("precious\n")},
      {"large target", std::string(1'000'001, 'p')},
      {"dangling", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link and its target are removed for each case. fs::remove on a missing path just returns
    // false.
    fs::remove(sharedLog());
    fs::remove(elsewhere);
    if (c.target) writeFile(elsewhere, *c.target);
    fs::create_symlink(elsewhere, sharedLog());

    DiagLog::log("general");
    CameraLog::log("camera");

    // The link itself must survive both writers, still pointing at the same place.
    EXPECT_TRUE(fs::is_symlink(sharedLog()));
    EXPECT_EQ(fs::read_symlink(sharedLog()), elsewhere);
    if (c.target) {
      EXPECT_EQ(readFile(elsewhere), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

// Any local user can put something else at diag.log's place in the shared folder. Nothing there
// may hold a writer (the main thread logs) or a reader of a log, and nothing but a regular file is
// written into or read.
TEST_F(DiagLogTest, NothingButARegularFileAtALogsPlaceIsWrittenOrReadAndNothingWaits) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  fs::create_directories(sharedFolder());
  struct Case {
    const char* name;
    bool fifo;
    bool readerOpen;  // someone holds the FIFO open for reading
  } cases[] = {
      {"a FIFO nobody reads", true, false},
      {"a FIFO someone reads", true, true},
      {"a folder", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sharedLog());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(sharedLog().c_str(), 0666), 0);
      ::chmod(sharedLog().c_str(), 0666);
    } else {
      fs::create_directories(sharedLog());
    }
    ASSERT_TRUE(test::giveToOtherUser(sharedLog()));
    UniqueFd reader;
    // O_NONBLOCK lets a read-only open of a FIFO return at once, without waiting for a writer.
    if (c.readerOpen) reader.reset(::open(sharedLog().c_str(), O_RDONLY | O_NONBLOCK));

    // The camera writer is on because the shared folder exists; the general one by the flag.
    setFlagFile(true);
    // Everything runs on another thread, so a blocking open stalls only that thread, and the
    // timeout can catch it.
    auto attempt = std::async(std::launch::async, [&] {
      DiagLog::log("general");
      CameraLog::log("camera");
      const bool appended = diag::appendLine(sharedLog(), "line");
      const bool read = diag::readLogFile(sharedLog()).has_value() ||
                        CameraLog::extensionStopReason(sharedLog(), 1).has_value();
      return std::pair{appended, read};
    });
    if (attempt.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The waiting thread cannot be freed safely (a FIFO opened for it would take the line, or
      // end the process with SIGPIPE): say so and end here.
      std::fprintf(stderr,
                   "FAILED (%s): a log writer or reader waits on what is at the log's place\n",
                   c.name);
      // _Exit skips destructors, because the std::async future's destructor would wait for the
      // stuck thread.
      std::_Exit(1);
    }
    const auto [appended, read] = attempt.get();
    EXPECT_FALSE(appended);
    EXPECT_FALSE(read);
    struct stat st {};
    ASSERT_EQ(::lstat(sharedLog().c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    EXPECT_EQ(st.st_uid, test::kOtherUid);
    if (reader) {
      char byte = 0;
      // Read on this non-blocking FIFO gives 0 with no writer left, or -1 while one is open.
      // Either way it is not a byte.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "a line went into the FIFO";
    }
  }
}

TEST_F(DiagLogTest, AppendingSaysWhetherTheWholeLineWasWritten) {
  const fs::path file = dir_.path() / "full.log";
  // The line is 28 + 14 + 1 = 43 bytes. With 10 bytes already in the file and a limit of 20, only
  // 10 bytes of it fit.
  const std::string line = "[2026-01-01 00:00:00 +0000] nineteen chars\n";
  struct Case {
    const char* name;
    std::size_t before;  // bytes already in the file
    std::size_t limit;   // how large the file may grow, as a full disk allows
    bool whole;
    std::size_t after;
  } cases[] = {
      {"room for it", 10, 1000, true, 10 + line.size()},
      {"room for part of it", 10, 20, false, 20},
      {"no room at all", 20, 20, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, std::string(c.before, 'x'));
    bool written = false;
    {
      test::FileSizeLimit limit(c.limit);
      written = diag::appendBytes(file, line);
    }
    EXPECT_EQ(written, c.whole);
    EXPECT_EQ(fs::file_size(file), c.after);
  }
}

TEST_F(DiagLogTest, FindingTheExtensionLog) {
  const fs::path home = dir_.path() / "realhome";
  const fs::path groups = home / "Library/Group Containers";
  const fs::path appGroup = appGroupContainer(paths_) / "ext.log";
  // The app group container lies under paths_.data, not under the home folder.
  EXPECT_EQ(appGroup, paths_.data / "Group Containers" / "group.com.velmodine.orvanta" / "ext.log");

  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::optional<fs::path> expected;
  } cases[] = {
      {"nothing there", {}, std::nullopt},
      {"app group only", {appGroup}, appGroup},
      {"team folder found by the scan wins",
       {groups / "ABCDE12345.com.velmodine.orvanta/ext.log", appGroup},
       groups / "ABCDE12345.com.velmodine.orvanta/ext.log"},
      {"team folder without a log",
       {groups / "ABCDE12345.com.velmodine.orvanta/other", appGroup},
       appGroup},
      {"names that do not end in .com.velmodine.orvanta",
       {groups / "com.velmodine.orvanta/ext.log", groups / "X.com.velmodine.orvanta.old/ext.log",
        groups / "Xcom.velmodine.orvanta/ext.log"},
       std::nullopt},
      {"Group Containers is a file", {home / "Library/Group Containers", appGroup}, appGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home folder and the data folder are emptied for each case, so only the listed files
    // exist.
    fs::remove_all(home);
    fs::remove_all(paths_.data);
    for (const auto& file : c.files) writeFile(file, "log");
    // A file in place of Group Containers is passed over, and the app group's log is found.
    EXPECT_EQ(CameraLog::extensionLogURL(home, paths_), c.expected);
  }
}

TEST_F(DiagLogTest, ExtensionLogOfTheProcessLooksInTheEnvironmentsAppGroup) {
  // The overload without arguments looks under the real home. Group containers of the machine
  // would be found by its scan, so the test skips when they exist.
  const fs::path realHome = CameraLog::realHome(paths_);
  if (fs::exists(realHome / "Library/Group Containers")) {
    GTEST_SKIP() << "this machine's home has group containers of its own";
  }
  EXPECT_EQ(CameraLog::extensionLogURL(), std::nullopt);
  const fs::path appGroup = appGroupContainer(paths_) / "ext.log";
  writeFile(appGroup, "log");
  EXPECT_EQ(CameraLog::extensionLogURL(), appGroup);
}

}  // namespace
