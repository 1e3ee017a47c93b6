// The phone link against hostile phones: peak memory (VmHWM) and how long tasks wait on the
// main queue while a phone misbehaves. Each scenario runs in a child process of its own, so its
// peak is its own:
//   json-parse       StreamState::decode of 16 MiB of "[" and of 256 KiB of "[", in process
//   json-bomb        a client against orvanta-phone --fault json-bomb (16 MiB of "[", 200,000
//                    "[" and a 100,000 "[" avatar look, every second)
//   challenge-flood  a client against --fault challenge-flood: 16 MiB challenges as fast as
//                    they go out, and a phone that never reads
//   challenge-flood-4k  the same with 4 KiB challenges, which the client answers
//   frame-flood      a client against --fault frame-flood: 1 MiB video frames as fast as they
//                    go out, while the main queue spends 5 ms on every video frame
//   frame-flood-64m  the same with frames of 64 MiB, the largest the wire allows
// A probe task is posted to the main queue every 20 ms; its lag is the time from posting to
// running. A scenario stops early once the process holds more than the cap.
//
//   bench_link_limits [--seconds N] [--cap-mib N] [scenario ...]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/stream_client.h"
#include "link/stream_state.h"
#include "platform/environment.h"
#include "platform/net/tcp_connection.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/paths_under.h"
#include "test_support/phone_process.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
std::size_t statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void jsonParse() {
  for (std::size_t size : {std::size_t{16} * 1024 * 1024, std::size_t{256} * 1024}) {
    const std::string text(size, '[');
    const auto start = Clock::now();
    const bool decoded = StreamState::decode(text).has_value();
    fmt::print("json-parse: {} KiB of \"[\": {:.3f} ms, decoded={}, peak RSS so far {:.1f} MiB\n",
               size / 1024, secondsSince(start) * 1000, decoded, mib(statusKib("VmHWM")));
  }
}

struct LinkRun {
  std::vector<std::string> phoneArgs;
  double mainWorkPerVideoFrameMs = 0;
};

void linkScenario(const std::string& name, const LinkRun& run, double seconds, std::size_t capKib) {
  test::TempDir dir;
  Environment env;
  env.paths = test::pathsUnder(dir.path());
  setEnvironment(env);

  test::PhoneProcess phone(dir.path() / "phone", run.phoneArgs);
  auto port = phone.port();
  if (!port) {
    fmt::print("{}: the phone did not start\n", name);
    return;
  }
  dispatch::ThreadDispatcher dispatcher;
  auto client = StreamClient::create(dispatcher, net::tcpConnectionFactory(nullptr), nullptr);
  std::atomic<std::uint64_t> videoFrames{0}, states{0}, challenges{0}, interruptions{0};
  std::atomic<std::uint64_t> bombLooks{0};
  const auto work = std::chrono::microseconds(static_cast<int>(run.mainWorkPerVideoFrameMs * 1000));
  dispatcher.mainQueue()->sync([&] {
    client->onVideoFrame = [&, work](std::vector<std::uint8_t>, bool) {
      ++videoFrames;
      if (work.count() > 0) std::this_thread::sleep_for(work);
    };
    client->onState = [&](const StreamState& state) {
      ++states;
      if (state.deviceName == "json-bomb look") ++bombLooks;
    };
    client->onAuthChallenge = [&] { ++challenges; };
    client->onStatus = [&](const UserText& status, bool) {
      const std::string text = localized(status);
      if (text.find("interrupted") != std::string::npos ||
          text.find("Interrupted") != std::string::npos) {
        ++interruptions;
      }
    };
    client->connect("127.0.0.1", *port);
  });

  // Probes and the memory watch.
  std::mutex lagMutex;
  std::vector<double> lags;
  std::vector<Clock::time_point> posted;
  std::atomic<std::size_t> ran{0};
  const auto start = Clock::now();
  bool capped = false;
  std::size_t peakRssKib = 0;
  while (secondsSince(start) < seconds) {
    const auto now = Clock::now();
    posted.push_back(now);
    dispatcher.mainQueue()->async([&, now] {
      std::lock_guard lock(lagMutex);
      lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - now).count());
      ++ran;
    });
    peakRssKib = std::max(peakRssKib, statusKib("VmRSS"));
    if (peakRssKib > capKib) {
      capped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = secondsSince(start);
  std::vector<double> sorted;
  {
    std::lock_guard lock(lagMutex);
    sorted = lags;
  }
  // Probes that never ran waited at least until now.
  const std::size_t done = ran.load();
  double waitingLag = 0;
  if (done < posted.size()) {
    waitingLag = std::chrono::duration<double, std::milli>(Clock::now() - posted[done]).count();
  }
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    return sorted.empty()
               ? 0.0
               : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  const StreamClient::Statistics stats = client->statistics();
  fmt::print(
      "{}: {:.1f} s{}, peak RSS {:.1f} MiB; main-queue lag p50 {:.1f} ms, p99 {:.1f} ms, max "
      "{:.1f} ms ({} of {} probes ran); video frames {}, states {} (bomb looks {}), challenges "
      "{}, interruptions {}; the client dropped {} video frames and {} JSON texts, refused {} "
      "challenges and paused receiving {} times\n",
      name, elapsed, capped ? fmt::format(" (stopped at the {:.0f} MiB cap)", mib(capKib)) : "",
      mib(std::max(peakRssKib, statusKib("VmHWM"))), at(0.5), at(0.99),
      std::max(sorted.empty() ? 0.0 : sorted.back(), waitingLag), done, posted.size(),
      videoFrames.load(), states.load(), bombLooks.load(), challenges.load(), interruptions.load(),
      stats.droppedVideoFrames, stats.droppedJsonTexts, stats.refusedChallenges,
      stats.receivePauses);
  std::fflush(stdout);
  // The main queue may still be busy for seconds: leave without waiting for it.
  phone.kill(SIGKILL);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 15;
  std::size_t capKib = 3u * 1024 * 1024;
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--cap-mib" && i + 1 < argc) {
      capKib = std::strtoull(argv[++i], nullptr, 10) * 1024;
    } else {
      scenarios.push_back(arg);
    }
  }
  if (scenarios.empty()) {
    scenarios = {"json-parse",         "json-bomb",   "challenge-flood",
                 "challenge-flood-4k", "frame-flood", "frame-flood-64m"};
  }
  if (std::getenv("ORVANTA_BUILD_DIR") == nullptr) {
    // bench/bench_link_limits sits one folder below the build's top.
    auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    setenv("ORVANTA_BUILD_DIR", build.c_str(), 1);
  }
  for (const auto& scenario : scenarios) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      if (scenario == "json-parse") {
        jsonParse();
      } else if (scenario == "json-bomb") {
        linkScenario(scenario, {{"--fault", "json-bomb"}, 0}, seconds, capKib);
      } else if (scenario == "challenge-flood") {
        linkScenario(scenario, {{"--fault", "challenge-flood"}, 0}, seconds, capKib);
      } else if (scenario == "challenge-flood-4k") {
        linkScenario(scenario, {{"--fault", "challenge-flood", "--fault-bytes", "4096"}, 0},
                     seconds, capKib);
      } else if (scenario == "frame-flood-64m") {
        linkScenario(scenario, {{"--fault", "frame-flood", "--fault-bytes", "67108864"}, 5},
                     seconds, capKib);
      } else if (scenario == "frame-flood") {
        linkScenario(scenario, {{"--fault", "frame-flood"}, 5}, seconds, capKib);
      } else {
        fmt::print("unknown scenario {}\n", scenario);
      }
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print("{}: ended abnormally (status {})\n", scenario, status);
    }
  }
  return 0;
}
