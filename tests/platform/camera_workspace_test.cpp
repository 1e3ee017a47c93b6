// The desktop's workspace: what may be handed to the opener, that it gets exactly the target as
// its one argument (no shell in between), and starting an application from its app directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/app_instance.h"
#include "platform/thread_dispatcher.h"
#include "platform/workspace/workspace.h"
#include "test_support/eventually.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// A program that writes its arguments, one per line, into `out`.
fs::path recorder(const fs::path& folder, const fs::path& out) {
  // The script writes to a ".part" file and then renames it onto `out`, so a poller that sees
  // `out` exist never reads it half-written. printf with "$@" puts each argument on its own line.
  const fs::path program = folder / "recorder";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".part'\n"
                         << "mv '" << out.string() << ".part' '" << out.string() << "'\n";
  // Without execute permission the workspace could not run the script as a program.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(WorkspaceTest, OnlyAbsolutePathsAndAddressesWithASchemeAreOpened) {
  // The test expects these to be accepted: absolute paths, and addresses whose scheme starts with
  // a letter and has something after the colon. It expects these to be refused: an empty string,
  // anything starting with a dash, relative paths, a bare scheme, a scheme starting with a digit,
  // and targets holding a newline or an escape character.
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/diag.log", true},
      {"/Users/Shared/Orvanta", true},
      {"https://orvanta.example/orvanta/terms/", true},
      {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", true},
      {"", false},
      {"-n", false},
      {"--help", false},
      {"relative/path", false},
      {"https:", false},
      {"1http://x", false},
      {"/tmp/a\nb", false},
      {"https://x/\x1b[31m", false},
  };
  for (const auto& [target, ok] : cases) {
    // Streaming the target names the failing case in the test output.
    EXPECT_EQ(SystemWorkspace::isOpenableTarget(target), ok) << target;
  }
}

TEST(WorkspaceTest, TheOpenerGetsTheTargetAsItsOnlyArgument) {
  test::TempDir temp;
  const fs::path out = temp.path() / "args.txt";
  // The workspace is built with the recorder as its opener program, so whatever arguments the
  // opener receives end up in `out`.
  SystemWorkspace workspace(recorder(temp.path(), out).string());
  // The target holds a space, a semicolon, $(...) and backticks. Through a shell it would split
  // into several arguments and create a file named pwned in the current directory.
  const std::string target = temp.path().string() + "/a b; touch pwned $(id) `id`";
  ASSERT_TRUE(workspace.open(target));
  // open returns before the opener has finished, so the test polls for the renamed file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
  // Exactly one line equal to the target means the opener got one argument, passed unchanged.
  EXPECT_EQ(readFile(out), target + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // A target starting with a dash is refused.
  EXPECT_FALSE(workspace.open("--version"));
  // An opener path that does not exist makes open fail even for an acceptable target.
  EXPECT_FALSE(SystemWorkspace(temp.path() / "missing").open("/tmp"));
}

TEST(WorkspaceTest, OpeningAnApplicationStartsItsExecutableAndReportsOnTheQueue) {
  test::TempDir temp;
  auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  const fs::path app = temp.path() / "Orvanta.app";
  fs::create_directories(app / "Contents/MacOS");
  const fs::path marker = temp.path() / "started.txt";
  std::ofstream(app / "Contents/Info.json") << R"({"CFBundleExecutable": "Orvanta"})";
  // The app's executable is a copy of the recorder, so `marker` appears only if the executable
  // really ran.
  fs::copy_file(recorder(temp.path(), marker), app / "Contents/MacOS/Orvanta");

  // The callback holds the Result through a shared_ptr, so a report that arrives after the wait
  // has timed out still writes to a live object.
  struct Result {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> started;
    bool onQueue = false;
  };
  auto open = [&](const fs::path& bundle) {
    auto result = std::make_shared<Result>();
    auto queue = dispatcher->mainQueue();
    // The callback records the outcome and whether it runs on the queue it was given.
    SystemWorkspace().openApplication(bundle, {true}, queue, [result, queue](bool started) {
      std::lock_guard lock(result->mutex);
      result->started = started;
      result->onQueue = queue->isCurrent();
      result->cv.notify_all();
    });
    std::unique_lock lock(result->mutex);
    // If no report comes within kPatience, `started` stays empty.
    result->cv.wait_for(lock, test::kPatience, [&] { return result->started.has_value(); });
    // Returning the optional makes EXPECT_EQ(started, true) fail on a missing report as well as on
    // false.
    return std::make_pair(result->started, result->onQueue);
  };

  auto [started, onQueue] = open(app);
  EXPECT_EQ(started, true);
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }));

  // No executable, or one whose name would leave the app directory: nothing starts.
  EXPECT_EQ(open(temp.path() / "Missing.app").first, false);
  const fs::path evil = temp.path() / "Evil.app";
  fs::create_directories(evil / "Contents/MacOS");
  // From Contents/MacOS, a name with ".." components points outside the app directory; the test
  // expects a false report for it.
  std::ofstream(evil / "Contents/Info.json") << R"({"CFBundleExecutable": "../../recorder"})";
  EXPECT_EQ(open(evil).first, false);
}

// The app runs once per user: a new instance is told that it replaces the running one, so that
// it waits for it to end rather than bringing its window forward; a plain start is not.
TEST(WorkspaceTest, ANewInstanceIsToldItReplacesTheRunningApp) {
  test::TempDir temp;
  const fs::path app = temp.path() / "Orvanta.app";
  fs::create_directories(app / "Contents/MacOS");
  std::ofstream(app / "Contents/Info.json") << R"({"CFBundleExecutable": "Orvanta"})";
  const fs::path program = app / "Contents/MacOS/Orvanta";
  const fs::path seen = temp.path() / "seen.txt";
  // "${VAR-unset}" prints the variable's value, or "unset" only when it is not set at all; an
  // empty value would print an empty line.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"${" << AppInstance::kNewInstanceVariable
                         << "-unset}\" > '" << seen.string() << ".part'\n"
                         << "mv '" << seen.string() << ".part' '" << seen.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ::unsetenv(AppInstance::kNewInstanceVariable);

  // The variable was unset in this process just above, so the child sees "1" only if
  // openApplication sets it, and sees "unset" for a plain start.
  for (const auto& [newInstance, expected] :
       {std::pair{true, std::string("1\n")}, std::pair{false, std::string("unset\n")}}) {
    // Removing the file makes each iteration wait for its own run's output, not the previous
    // one's.
    fs::remove(seen);
    Workspace::OpenConfiguration configuration;
    configuration.createsNewApplicationInstance = newInstance;
    // With no queue and no callback, the outcome is observed only through the file the script
    // writes.
    SystemWorkspace().openApplication(app, configuration, nullptr, nullptr);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(seen); })) << newInstance;
    EXPECT_EQ(readFile(seen), expected) << newInstance;
  }
}

}  // namespace
}  // namespace orvanta
