// Files that another local user made. The tests run as root, which may hand a file to "nobody";
// a test that cannot do so skips with ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace orvanta::test {

// The uid of "nobody" on Debian.
inline constexpr uid_t kOtherUid = 65534;

// Gives the entry at `path` to another user (a symbolic link itself, not its target). False when
// this process may not.
inline bool giveToOtherUser(const std::filesystem::path& path) {
  return ::lchown(path.c_str(), kOtherUid, kOtherUid) == 0;
}

inline bool canGiveFilesAway() { return ::geteuid() == 0; }

}  // namespace orvanta::test

#define ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE()                                     \
  do {                                                                                \
    if (!::orvanta::test::canGiveFilesAway()) GTEST_SKIP() << "needs to run as root"; \
  } while (0)
