#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// --- switch files

// The uid the app runs as in the ordinary-user role: not root, not the other user.
constexpr uid_t kAppUser = 4242;

enum class Kind { none, file, folder, fifo, link };

struct SwitchCase {
  const char* name;
  Kind kind;
  uid_t owner;
  const char* linkTo;  // for a link: the entry it points to
  bool onAsRoot;       // the app runs as root
  bool onAsUser;       // the app runs as kAppUser
};

// A regular file holds its own name; what else is read there is wrong.
const SwitchCase kSwitchCases[] = {
    {"root's file", Kind::file, 0, nullptr, true, true},
    {"user's file", Kind::file, kAppUser, nullptr, false, true},
    {"another user's file", Kind::file, test::kOtherUid, nullptr, false, false},
    {"root's folder", Kind::folder, 0, nullptr, true, true},
    {"user's folder", Kind::folder, kAppUser, nullptr, false, true},
    {"another user's folder", Kind::folder, test::kOtherUid, nullptr, false, false},
    // On, but nothing to read, and reading it must not wait for a writer.
    {"root's FIFO", Kind::fifo, 0, nullptr, true, true},
    // A link never counts, whoever made it and wherever it points.
    {"root's link to root's file", Kind::link, 0, "root's file", false, false},
    {"user's link to user's file", Kind::link, kAppUser, "user's file", false, false},
    {"user's link to root's folder", Kind::link, kAppUser, "root's folder", false, false},
    {"nothing", Kind::none, 0, nullptr, false, false},
};

void makeSwitchEntries(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << "the ordinary user must reach the entries";
  for (const SwitchCase& c : kSwitchCases) {
    const fs::path place = dir / c.name;
    switch (c.kind) {
      case Kind::none:
        continue;
      case Kind::file:
        std::ofstream(place) << c.name;
        ASSERT_EQ(::chmod(place.c_str(), 0644), 0);
        break;
      case Kind::folder:
        fs::create_directory(place);
        ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0);
        break;
      case Kind::link:
        fs::create_symlink(dir / c.linkTo, place);
        break;
    }
    ASSERT_EQ(::lchown(place.c_str(), c.owner, c.owner), 0) << c.name;
  }
}

// What a process running as `uid` finds at each case's place, one line per case: "1" or "0"
// for on, then "-" for nothing read or ":" and the text. Empty with `problem` set when the
// process could not become `uid`.
std::vector<std::string> switchesSeenAs(uid_t uid, const std::filesystem::path& dir,
                                        std::string& problem) {
  int out[2];
  if (::pipe(out) != 0) {
    problem = "no pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0)) {
      report =
          std::string("cannot become uid ") + std::to_string(uid) + ": " + std::strerror(errno);
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(3);
    }
    for (const SwitchCase& c : kSwitchCases) {
      const auto text = readSwitchFile(dir / c.name);
      report += switchIsOn(dir / c.name) ? "1" : "0";
      report += text ? ":" + *text : std::string("-");
      report += '\n';
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    problem = "no fork";
    return {};
  }
  // A reader held by the FIFO never answers: it is ended after a generous wait.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
      ::kill(child, SIGKILL);
      report = "no answer within 60 s";
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(buffer, std::size_t(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = report.empty() ? "the child failed" : report;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string expectedLine(const SwitchCase& c, bool on) {
  return std::string(on ? "1" : "0") +
         (on && c.kind == Kind::file ? ":" + std::string(c.name) : "-");
}

// The developer switches sit in folders every user can write to: only what the app's own user
// or root put there counts, never a link, and only a regular file is read. Run as root, and again
// as an ordinary user, since root is its own "user" and could not tell root's files from its own.
TEST(SwitchFiles, OnlyEntriesOfTheAppsUserOrRootCountAndNeverALink) {
  ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeSwitchEntries(dir.path()));

  std::string problem;
  const auto asRoot = switchesSeenAs(0, dir.path(), problem);
  ASSERT_EQ(asRoot.size(), std::size(kSwitchCases)) << problem;
  for (std::size_t i = 0; i < asRoot.size(); ++i) {
    EXPECT_EQ(asRoot[i], expectedLine(kSwitchCases[i], kSwitchCases[i].onAsRoot))
        << "as root: " << kSwitchCases[i].name;
  }

  const auto asUser = switchesSeenAs(kAppUser, dir.path(), problem);
  if (asUser.empty() && problem.starts_with("cannot become uid")) GTEST_SKIP() << problem;
  ASSERT_EQ(asUser.size(), std::size(kSwitchCases)) << problem;
  for (std::size_t i = 0; i < asUser.size(); ++i) {
    EXPECT_EQ(asUser[i], expectedLine(kSwitchCases[i], kSwitchCases[i].onAsUser))
        << "as uid " << kAppUser << ": " << kSwitchCases[i].name;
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
