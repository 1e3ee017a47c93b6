// Runs the orvanta-phone peer for a test: started with posix_spawn (never through a shell) from
// $ORVANTA_BUILD_DIR/src/phone/orvanta-phone, with its port, events and output files in a
// folder of the test. The process is killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta::test {

inline std::filesystem::path phoneBinary() {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "src/phone/orvanta-phone";
}

// Starts `program` with `args` (argv[0] is the program), its stdout and stderr into files.
// `extraEnv` entries ("NAME=value") are added to this process's environment. -1 on failure.
inline pid_t spawnProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& stdoutFile,
                          const std::filesystem::path& stderrFile,
                          const std::vector<std::string>& extraEnv = {}, bool ownGroup = false) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const auto& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

class PhoneProcess {
 public:
  // `args` come after the ones this helper adds (--port-file, --events, and --no-mdns unless
  // `mdns`); pass "--port" to choose the port, else 0 (a free one) is used.
  PhoneProcess(std::filesystem::path folder, std::vector<std::string> args, bool mdns = false,
               std::vector<std::string> extraEnv = {}, std::string launcher = {},
               std::vector<std::string> launcherArgs = {})
      : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    portFile_ = folder_ / "port";
    eventsFile_ = folder_ / "events.jsonl";
    std::filesystem::remove(portFile_);
    std::vector<std::string> all = std::move(launcherArgs);
    if (!launcher.empty()) all.push_back(phoneBinary().string());
    bool hasPort = false;
    for (const auto& a : args) hasPort = hasPort || a == "--port";
    if (!hasPort) all.insert(all.end(), {"--port", "0"});
    all.insert(all.end(), {"--port-file", portFile_.string(), "--events", eventsFile_.string()});
    if (!mdns) all.push_back("--no-mdns");
    all.insert(all.end(), args.begin(), args.end());
    std::string program = launcher.empty() ? phoneBinary().string() : launcher;
    pid_ = spawnProcess(program, all, folder_ / "stdout.txt", folder_ / "stderr.txt", extraEnv);
  }
  ~PhoneProcess() { kill(SIGKILL); }
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The port it listens on, once it has written it; nothing if it did not in time.
  std::optional<std::uint16_t> port(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(portFile_);
      int value = 0;
      if (in >> value && value > 0) return static_cast<std::uint16_t>(value);
      if (!running()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Sends a signal and reaps the process; its exit status (or -signal).
  int kill(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    return wait();
  }

  // Waits for the process to end; its exit status, or minus the signal that ended it.
  int wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    pid_ = -1;
    return status_;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Every event written so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(eventsFile_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // Waits until `done` holds for the events written so far (checked every few milliseconds).
  bool waitForEvents(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(events())) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits for an event with these members; returns it.
  std::optional<nlohmann::json> waitForEvent(
      const nlohmann::json& members, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<nlohmann::json> found;
    waitForEvents(
        [&](const auto& events) {
          for (const auto& e : events) {
            if (matches(e, members)) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  static bool matches(const nlohmann::json& event, const nlohmann::json& members) {
    for (const auto& [key, value] : members.items()) {
      if (!event.contains(key) || event[key] != value) return false;
    }
    return true;
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::string stderrText() const {
    std::ifstream in(folder_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path portFile_;
  std::filesystem::path eventsFile_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// An orvanta-phone listening on `port` at a loopback address of its own (127.x.y.z, chosen at
// random), so that nothing else on the machine that uses the port is in the way: an app that
// dials only one port reaches it through a host override naming that address. `args` come after
// the address and the port. Each try runs in "<folder>/phone-<n>"; a few addresses are tried.
struct LoopbackPhone {
  std::unique_ptr<PhoneProcess> process;  // none when no address could be listened on
  std::string address;
  std::filesystem::path lastFolder;  // of the last try, for its errors
};

inline LoopbackPhone startPhoneOnLoopback(
    const std::filesystem::path& folder, std::uint16_t port, const std::vector<std::string>& args,
    std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  constexpr int kTries = 8;
  std::mt19937 random(std::random_device{}());
  LoopbackPhone phone;
  for (int attempt = 1; attempt <= kTries && !phone.process; ++attempt) {
    const std::string address = "127." + std::to_string(1 + random() % 254) + "." +
                                std::to_string(random() % 256) + "." +
                                std::to_string(1 + random() % 254);
    std::vector<std::string> all = {"--listen", address, "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    phone.lastFolder = folder / ("phone-" + std::to_string(attempt));
    auto candidate = std::make_unique<PhoneProcess>(phone.lastFolder, std::move(all));
    if (candidate->port(patience)) {
      phone.process = std::move(candidate);
      phone.address = address;
    }
  }
  return phone;
}

}  // namespace orvanta::test
