/*
 * Exercises writeFileAtomically and UniqueFd against real files and descriptors in a temporary
 * folder that each test makes. The atomic-file tests check four things: the exact permission bits,
 * that a failed write keeps the old content, that a symbolic link is replaced and not followed,
 * and that a missing parent folder fails. The folder listing from entries proves that no temporary
 * file is left beside the target. The UniqueFd test uses pipe descriptors and isOpen to follow
 * which owner closes each descriptor after moves, reassignment and release.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

using test::readFile;

// Names are sorted so that comparisons do not depend on the order the directory iterator happens
// to return; tests compare the whole list to show that no extra temporary file remains.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// F_GETFD fails with -1 on a descriptor number that is not open, so this reports closure without
// touching the descriptor's state.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(AtomicFile, ReplacesTheFileWithExactlyTheModeAskedForWhateverTheUmask) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  std::ofstream(file) << "old";
  // With umask 077, a plain create asking for 0644 would end up 0600 (0644 & ~077); getting
  // exactly 0644 shows the mode is set explicitly. The umask is restored before any ASSERT, so a
  // failing assertion cannot leave the process umask changed.
  const mode_t saved = ::umask(077);
  const bool shared = writeFileAtomically(file, "new", 0644);
  ::umask(022);
  const bool secret = writeFileAtomically(dir.path() / "secret", "s", 0600);
  ::umask(saved);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(secret);
  EXPECT_EQ(readFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"secret", "state.json"}));
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  std::ofstream(file) << "old content";
  // A file size limit makes the write stop part of the way with EFBIG.
  struct sigaction ignore {
  }, previous{};
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; with it ignored, the
  // write fails with EFBIG instead. The 4096-byte limit is far below the 1 MiB payload, and both
  // limit and handler are restored before the checks.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool written = writeFileAtomically(file, std::string(1 << 20, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  EXPECT_EQ(readFile(file), "old content");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFile, ALinkAtTheFilesPlaceIsReplacedNotFollowed) {
  test::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "theirs";
  // The file's name is a link to another file; an atomic replace must put a regular file at the
  // name and leave the link's target as it was.
  fs::create_symlink(target, dir.path() / "ext.log");
  ASSERT_TRUE(writeFileAtomically(dir.path() / "ext.log", "ours", 0644));
  EXPECT_EQ(readFile(target), "theirs");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "ext.log"));
  EXPECT_EQ(readFile(dir.path() / "ext.log"), "ours");
}

TEST(AtomicFile, AMissingFolderIsAFailure) {
  test::TempDir dir;
  EXPECT_FALSE(writeFileAtomically(dir.path() / "missing" / "file", "x", 0644));
}

TEST(UniqueFd, TheDescriptorIsClosedOnceByItsLastOwner) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // keep owns the write end so that it too is closed when the test ends.
  UniqueFd keep(fds[1]);
  {
    UniqueFd moved;
    {
      UniqueFd first(fds[0]);
      moved = std::move(first);
      // A moved-from UniqueFd tests false, and its destruction at the end of this block must not
      // close the descriptor it handed on.
      EXPECT_FALSE(first);
    }
    EXPECT_TRUE(isOpen(fds[0]));  // the moved-from owner closed nothing
    EXPECT_EQ(moved.get(), fds[0]);
  }
  EXPECT_FALSE(isOpen(fds[0]));

  // Taking another descriptor closes the one held; a released one stays open.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd owner(fds[0]);
  // Assigning a new owner closes the descriptor held before, here the first pipe's read end.
  owner = UniqueFd(fds[1]);
  EXPECT_FALSE(isOpen(fds[0]));
  // release gives up ownership without closing, so the caller must close the returned descriptor
  // itself.
  const int released = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

}  // namespace
