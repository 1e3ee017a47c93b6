// One app per user and place, between real processes: later starts hand over to the running app
// and it is asked to show its window; a crashed app's leftovers do not keep the next start out;
// starts at the same moment make one app; other users are refused both ways; a relaunch waits.
#include "platform/app_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/other_user.h"
#include "test_support/temp_dir.h"

namespace orvanta {

void PrintTo(AppInstance::Claim::Outcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"first", "handedOver", "refused", "unguarded"};
  *out << kNames[int(outcome)];
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = AppInstance::Claim::Outcome;

// The ids of the processes that asked the running app to show its window.
class Shows {
 public:
  std::function<void(pid_t)> recorder() {
    return [this](pid_t pid) {
      std::lock_guard lock(mutex_);
      pids_.push_back(pid);
      changed_.notify_all();
    };
  }
  std::vector<pid_t> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test::kPatience, [&] { return pids_.size() >= count; });
    return pids_;
  }
  std::vector<pid_t> now() {
    std::lock_guard lock(mutex_);
    return pids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> pids_;
};

// A process running `body`, which ends with its result.
pid_t forkRunning(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The exit status of `pid`, once it has ended (within the patience); -1 when it did not end or
// was killed.
int exitStatusOf(pid_t pid) {
  int status = 0;
  pid_t reaped = 0;
  test::eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; });
  if (reaped != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a start in another process made of its claim, as its exit status.
int claimOutcomeCode(const fs::path& folder) {
  const auto claim = AppInstance::claim(folder);
  return int(claim.outcome);
}

bool becomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 &&
         ::setresgid(test::kOtherUid, test::kOtherUid, test::kOtherUid) == 0 &&
         ::setresuid(test::kOtherUid, test::kOtherUid, test::kOtherUid) == 0;
}

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  return address;
}

class AppInstanceTest : public testing::Test {
 protected:
  test::TempDir temp;
  // A runtime folder's "orvanta" under a root, as the app places it.
  const fs::path folder = [this] {
    Paths paths;
    paths.root = temp.path() / "root";
    paths.runtime = "/run/user/1000";
    return AppInstance::folder(paths);
  }();
  Shows shows;
};

TEST_F(AppInstanceTest, TheFolderIsTheRuntimeFolderUnderTheRoot) {
  Paths paths;
  paths.runtime = "/run/user/1000";
  EXPECT_EQ(AppInstance::folder(paths), fs::path("/run/user/1000/orvanta"));
  EXPECT_EQ(folder, temp.path() / "root/run/user/1000/orvanta");
}

TEST_F(AppInstanceTest, ALaterStartHandsOverAndTheRunningAppIsAskedToShowItsWindow) {
  auto first = AppInstance::claim(folder);
  ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A start that asks before the running app answers waits for it.
  const pid_t later = forkRunning([&] { return claimOutcomeCode(folder); });
  first.instance->serve(shows.recorder());
  EXPECT_EQ(exitStatusOf(later), int(Outcome::handedOver));
  EXPECT_EQ(shows.waitFor(1), std::vector<pid_t>{later});

  // And one in this process, with the running app's id.
  const auto again = AppInstance::claim(folder);
  EXPECT_EQ(again.outcome, Outcome::handedOver) << again.problem;
  EXPECT_EQ(again.runningPid, ::getpid());
  EXPECT_EQ(shows.waitFor(2), (std::vector<pid_t>{later, ::getpid()}));
}

TEST_F(AppInstanceTest, AStartAfterTheRunningAppCrashedTakesOver) {
  // An app killed while it holds the place leaves its socket file behind.
  const pid_t crashed = forkRunning([&] {
    auto claim = AppInstance::claim(folder);
    if (claim.outcome != Outcome::first) return 1;
    ::raise(SIGKILL);
    return 2;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(crashed, &status, 0), crashed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the first start did not claim the place";
  ASSERT_TRUE(fs::is_socket(folder / AppInstance::kSocketName));

  auto next = AppInstance::claim(folder);
  ASSERT_EQ(next.outcome, Outcome::first) << next.problem;
  next.instance->serve(shows.recorder());
  EXPECT_EQ(AppInstance::claim(folder).outcome, Outcome::handedOver);
  EXPECT_EQ(shows.waitFor(1).size(), 1u);
}

TEST_F(AppInstanceTest, StartsAtTheSameMomentMakeOneApp) {
  constexpr int kStarts = 4;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(forkRunning([&] {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 1) return 100;
      auto claim = AppInstance::claim(folder);
      if (claim.outcome != Outcome::first) return int(claim.outcome);
      // The app: it runs until every other start has asked it.
      Shows asked;
      claim.instance->serve(asked.recorder());
      return asked.waitFor(kStarts - 1).size() == kStarts - 1 ? 10 : 11;
    }));
  }
  ::close(go[0]);
  const char bytes[kStarts] = {};
  ASSERT_EQ(::write(go[1], bytes, kStarts), kStarts);
  ::close(go[1]);
  std::vector<int> results;
  for (pid_t start : starts) results.push_back(exitStatusOf(start));
  EXPECT_EQ(std::count(results.begin(), results.end(), 10), 1) << testing::PrintToString(results);
  EXPECT_EQ(std::count(results.begin(), results.end(), int(Outcome::handedOver)), kStarts - 1)
      << testing::PrintToString(results);
}

TEST_F(AppInstanceTest, AnotherUsersStartIsHungUpOnAndShowsNothing) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  auto first = AppInstance::claim(folder);
  ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
  first.instance->serve(shows.recorder());
  // Let the other user reach the socket at all (the folder is this user's alone).
  for (fs::path at = folder; at != temp.path().parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
  }
  ASSERT_EQ(::chmod((folder / AppInstance::kSocketName).c_str(), 0777), 0);

  // 0: hung up on without an answer; 1: answered; 2 and up: could not try.
  const pid_t other = forkRunning([&] {
    if (!becomeOtherUser()) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un address = addressOf(folder / AppInstance::kSocketName);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
    if (::send(fd, "show", 4, MSG_NOSIGNAL) != 4) return 0;
    char reply[16];
    return ::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;
  });
  EXPECT_EQ(exitStatusOf(other), 0) << "the running app must hang up on another user";
  // This user's start is still answered, and only it was shown.
  EXPECT_EQ(AppInstance::claim(folder).outcome, Outcome::handedOver);
  EXPECT_EQ(shows.waitFor(1), std::vector<pid_t>{::getpid()});
}

TEST_F(AppInstanceTest, AStartRefusesToAskAnotherUsersProgram) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  // Another user's program holds the lock and listens in this user's folder.
  fs::create_directories(folder);
  for (fs::path at = folder; at != temp.path().parent_path(); at = at.parent_path()) {
    ASSERT_EQ(::chmod(at.c_str(), 0777), 0) << at;
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // 0: the connection brought no bytes; 1: it did; 2 and up: could not listen.
  const pid_t other = forkRunning([&] {
    ::close(ready[0]);
    if (!becomeOtherUser()) return 2;
    const int lock = ::open((folder / AppInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 3;
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un address = addressOf(folder / AppInstance::kSocketName);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      return 4;
    }
    if (::write(ready[1], "r", 1) != 1) return 5;
    const int connection = ::accept(listener, nullptr, nullptr);
    char bytes[16];
    return ::recv(connection, bytes, sizeof bytes, 0) > 0 ? 1 : 0;
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's program did not listen";
  ::close(ready[0]);

  AppInstance::Options options;
  options.patience = 5s;
  const auto claim = AppInstance::claim(folder, options);
  EXPECT_EQ(claim.outcome, Outcome::refused);
  EXPECT_NE(claim.problem.find("user 65534"), std::string::npos) << claim.problem;
  EXPECT_EQ(exitStatusOf(other), 0) << "the start must not ask another user's program anything";
}

TEST_F(AppInstanceTest, AFolderThatIsNotThisUsersOwnIsNotUsed) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  const fs::path real = temp.path() / "real";
  fs::create_directories(real);
  const fs::path link = temp.path() / "link";
  fs::create_directory_symlink(real, link);
  const fs::path others = temp.path() / "others";
  fs::create_directories(others);
  ASSERT_TRUE(test::giveToOtherUser(others));
  for (const fs::path& place : {link, others}) {
    const auto claim = AppInstance::claim(place);
    EXPECT_EQ(claim.outcome, Outcome::unguarded) << place;
    EXPECT_FALSE(claim.instance) << place;
    EXPECT_FALSE(fs::exists(place / AppInstance::kSocketName)) << place;
  }
}

// The camera extension the app starts outlives it: nothing of the place may go with it.
TEST_F(AppInstanceTest, AProgramTheAppStartedDoesNotKeepThePlace) {
  auto first = AppInstance::claim(folder);
  ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
  first.instance->serve(shows.recorder());
  auto started = test::ChildProcess::spawn({"/bin/sleep", "600"}, test::environmentWith({}), false);
  ASSERT_TRUE(started);
  first.instance.reset();

  const auto next = AppInstance::claim(folder);
  EXPECT_EQ(next.outcome, Outcome::first) << next.problem;
}

TEST_F(AppInstanceTest, ARelaunchWaitsForTheRunningAppToEndInsteadOfAskingIt) {
  auto first = AppInstance::claim(folder);
  ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
  first.instance->serve(shows.recorder());

  // While the running app goes on, the relaunch only waits.
  AppInstance::Options relaunch;
  relaunch.replacesRunning = true;
  relaunch.patience = 300ms;
  int waited = 0;
  relaunch.waiting = [&] { ++waited; };
  const auto impatient = AppInstance::claim(folder, relaunch);
  EXPECT_EQ(impatient.outcome, Outcome::refused);
  EXPECT_EQ(waited, 1);
  EXPECT_TRUE(shows.now().empty()) << "the relaunch asked the running app to show its window";

  // Once it ends, the relaunch is the app.
  relaunch.patience = test::kPatience;
  relaunch.waiting = nullptr;
  std::optional<AppInstance::Claim> replacing;
  std::thread waiting([&] { replacing = AppInstance::claim(folder, relaunch); });
  first.instance.reset();
  waiting.join();
  EXPECT_EQ(replacing->outcome, Outcome::first) << replacing->problem;
  EXPECT_TRUE(shows.now().empty());
}

}  // namespace
}  // namespace orvanta
