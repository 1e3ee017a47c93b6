// Running a short command for a test: its output and exit code, and a bound on how long a
// command that never ends can hold the test up.
#include "test_support/tied_daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

// Whether this process has no child left, running or unreaped.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(DaemonRunTest, GivesTheOutputAndTheExitCode) {
  const auto result = daemon::run({"sh", "-c", "echo hello; echo world; exit 3"}, {"X=1"});
  EXPECT_EQ(result.out, "hello\nworld\n");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(noChildLeft());
}

TEST(DaemonRunTest, GivesTheEnvironmentEntries) {
  const auto result =
      daemon::run({"sh", "-c", "echo \"$ORVANTA_RUN_TEST\""}, {"ORVANTA_RUN_TEST=value"});
  EXPECT_EQ(result.out, "value\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(DaemonRunTest, EndsAProgramThatOutlivesItsTimeout) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string outBeforeTheEnd;
  };
  const Case cases[] = {
      {"keeps its output open", {"sh", "-c", "echo early; exec sleep 20"}, "early\n"},
      {"closes its output and keeps running",
       {"sh", "-c", "echo early; exec sleep 20 >&-"},
       "early\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = daemon::run(c.argv, {}, 1s);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.out, c.outBeforeTheEnd);
    EXPECT_TRUE(noChildLeft());  // killed and reaped
  }
}

}  // namespace
}  // namespace orvanta::test
