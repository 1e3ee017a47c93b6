// Writers and text lookups from many threads at once, while the language changes and the shared
// manager is replaced; a locked observer list changed and announced to from many threads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/diag_log.h"
#include "support/localization.h"
#include "support/observer_list.h"
#include "test_support/localization_peer.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

// Eight threads look up and log texts while the main thread switches language and replaces the
// shared manager. The log must then hold every line exactly once, whole, with each text matching
// its own number.
TEST(SupportConcurrency, LinesStayWholeAndLookupsStayConsistent) {
  test::TempDir dir;
  const fs::path app = dir.path() / "Orvanta.app";
  for (const auto& [code, greeting] :
       std::vector<std::pair<std::string, std::string>>{{"en", "Hello"}, {"fr", "Bonjour"}}) {
    const fs::path folder = app / "Contents/Resources" / (code + ".lproj");
    fs::create_directories(folder);
    // Each greeting carries %d, so a looked-up text can be checked against the number passed with
    // it.
    std::ofstream(folder / "Localizable.strings")
        << "\"app.name\" = \"Orvanta\";\n\"greeting\" = \"" << greeting << " %d\";\n";
  }
  auto defaults = std::make_shared<MemoryDefaults>();
  // With this flag set, the test expects lines from both DiagLog and CameraLog in the one file at
  // CameraLog::diagLogURL().
  defaults->set("orvanta.cameraTestLog", true);
  Environment env;
  env.defaults = defaults;
  env.paths = test::pathsUnder(dir.path());
  env.bundle = std::make_shared<Bundle>(app);
  setEnvironment(env);
  // Dropped so the shared manager is built over this test's environment and bundle.
  test::LocalizationPeer::setShared(nullptr);

  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  // The workers spin until this is set, so they all start together and overlap with the main loop.
  std::atomic<bool> go{false};
  std::atomic<int> badTexts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        const std::string text = localized("greeting", i);
        // Either language may be in effect at any moment, but a text must carry its own number and
        // come whole from one table.
        if (text != fmt::format("Hello {}", i) && text != fmt::format("Bonjour {}", i)) {
          ++badTexts;
        }
        const std::string message = fmt::format("thread {} line {} {}", t, i, text);
        // Even lines go through DiagLog and odd lines through CameraLog, so the two writers
        // interleave in one file.
        if (i % 2 == 0) {
          DiagLog::log(message);
        } else {
          CameraLog::log(message);
        }
      }
    });
  }
  go = true;
  for (int i = 0; i < 60; ++i) {
    // Holding this pointer keeps the manager alive through setLanguage even if it is replaced
    // meanwhile.
    auto shared = LocalizationManager::shared();
    shared->setLanguage(i % 2 == 0 ? AppLanguage::fr : AppLanguage::en);
    // Every tenth round the shared manager is dropped, so workers may call shared() while a fresh
    // one is being built from the stored choice.
    if (i % 10 == 9) test::LocalizationPeer::setShared(nullptr);
    std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  test::LocalizationPeer::setShared(nullptr);

  EXPECT_EQ(badTexts.load(), 0);
  // A whole line has the UTC timestamp prefix, the thread, the line number and the greeting with
  // its number; a torn or merged line fails to match.
  const std::regex line(
      R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000\] thread (\d+) line (\d+) (Hello|Bonjour) (\d+)$)");
  std::set<std::pair<int, int>> seen;
  std::ifstream in(CameraLog::diagLogURL());
  int count = 0;
  for (std::string text; std::getline(in, text); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // The greeting's number must equal the line number, so no text was formatted with another
    // call's argument.
    EXPECT_EQ(m[2], m[4]);
    // Each (thread, line) pair appears once, so no line was written twice.
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << text;
  }
  // Together with the uniqueness check, this shows no line was lost.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(SupportConcurrency, ALockedObserverListChangedAndAnnouncedFromManyThreads) {
  // Each thread adds an observer, announces, and removes it again: its own announcement always
  // reaches it, whatever the other threads add, remove and announce meanwhile.
  ObserverList<void(), std::mutex> list;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<bool> go{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // Owned by the callback: another thread's announcement may call it after the removal.
        auto calls = std::make_shared<std::atomic<int>>(0);
        const auto id = list.add([calls] { ++*calls; });
        list.notify();
        if (calls->load() == 0) ++missed;
        list.remove(id);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
