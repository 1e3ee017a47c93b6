#include "platform/sysext/extension_launcher.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/workspace/process.h"

namespace orvanta::sysext {

namespace fs = std::filesystem;

namespace {

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The executable that /proc names for `pid`; a file replaced since it started reads as
// "<path> (deleted)", which still names the same installed program.
bool runsExecutable(pid_t pid, const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  const std::string text = exe.string();
  const std::string wanted = executable.lexically_normal().string();
  return text == wanted || text == wanted + " (deleted)";
}

// Waits until `ended` says so, at most `limit`.
template <class Ended>
bool waitUntil(Ended ended, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= until) return ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The unit and pid files, with the mode a user's files get under the usual umask.
bool writeStateFile(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return writeFileAtomically(file, text, 0644);
}

// A text as systemd reads it inside double quotes: backslash and quote escaped, "%" doubled
// (specifiers), "$" doubled when the line expands variables. Nothing for control characters.
std::optional<std::string> systemdQuoted(const std::string& text, bool expandsVariables) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && expandsVariables) out += '$';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// --- DetachedProcessLauncher

DetachedProcessLauncher::DetachedProcessLauncher(fs::path stateFolder)
    : stateFolder_(std::move(stateFolder)) {}

fs::path DetachedProcessLauncher::pidFile(const std::string& identifier) const {
  return stateFolder_ / (identifier + ".pid");
}

bool DetachedProcessLauncher::hasEnded(pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(pid);
    if (it != children_.end()) return it->second->load();
  }
  return !processExists(pid);
}

std::size_t DetachedProcessLauncher::trackedChildren() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void DetachedProcessLauncher::stop(const std::string& identifier, const fs::path& executable) {
  const fs::path file = pidFile(identifier);
  pid_t pid = 0;
  {
    std::ifstream in(file);
    long value = 0;
    if (in >> value && value > 1) pid = static_cast<pid_t>(value);
  }
  std::error_code ec;
  fs::remove(file, ec);
  // A pid file outlives its process, and the number may since belong to another program.
  if (pid <= 1 || !runsExecutable(pid, executable)) return;
  // Ended means gone entirely: a process whose main thread has exited may still hold its
  // device's socket and lock until its other threads are gone too.
  auto ended = [&] { return hasEnded(pid); };
  ::kill(pid, SIGTERM);
  if (waitUntil(ended, std::chrono::milliseconds(3000))) return;
  ::kill(pid, SIGKILL);
  waitUntil(ended, std::chrono::milliseconds(2000));
}

bool DetachedProcessLauncher::start(const std::string& identifier, const fs::path& executable,
                                    const std::vector<std::string>& environment,
                                    std::optional<pid_t>& pid, std::string& error) {
  process::SpawnOptions options;
  options.extraEnvironment = environment;
  options.newSession = true;
  auto child = process::spawn(executable.string(), {}, options, &error);
  if (!child) return false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [](const auto& entry) { return entry.second->load(); });
    children_[*child] = ended;
  }
  const pid_t p = *child;
  std::thread([p, ended] {
    process::wait(p);
    ended->store(true);
  }).detach();
  if (!writeStateFile(pidFile(identifier), fmt::format("{}\n", p))) {
    // Without its pid file the next activation could not stop it: do not leave it running.
    ::kill(p, SIGKILL);
    error = "cannot write " + pidFile(identifier).string();
    return false;
  }
  pid = p;
  return true;
}

// --- SystemdUserLauncher

SystemdUserLauncher::SystemdUserLauncher(fs::path unitFolder, std::string systemctl)
    : unitFolder_(std::move(unitFolder)), systemctl_(std::move(systemctl)) {}

bool SystemdUserLauncher::isAvailable(const std::string& systemctl) {
  auto status = process::run(systemctl, {"--user", "--quiet", "show-environment"});
  return status && *status == 0;
}

fs::path SystemdUserLauncher::unitFile(const std::string& identifier) const {
  return unitFolder_ / (identifier + ".service");
}

std::optional<std::string> SystemdUserLauncher::unitText(
    const std::string& identifier, const fs::path& executable,
    const std::vector<std::string>& environment) {
  auto exec = systemdQuoted(executable.string(), true);
  if (!exec) return std::nullopt;
  // An extension that dies is started again (a stop asked for is not a failure). The default
  // soft limit of 1,024 descriptors is below what the camera extension may need: every client
  // holds a socket and up to 24 of its pictures, beside the extension's own pools.
  std::string text = fmt::format(
      "# Written by Orvanta when it activates the extension.\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=1\n"
      "LimitNOFILE=4096\n",
      identifier, *exec);
  for (const auto& entry : environment) {
    const auto eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos) return std::nullopt;
    auto quoted = systemdQuoted(entry, false);
    if (!quoted) return std::nullopt;
    text += fmt::format("Environment={}\n", *quoted);
  }
  return text;
}

void SystemdUserLauncher::stop(const std::string& identifier, const fs::path& /*executable*/) {
  // Stopping waits for the service's process to end.
  process::run(systemctl_, {"--user", "stop", identifier + ".service"});
}

bool SystemdUserLauncher::start(const std::string& identifier, const fs::path& executable,
                                const std::vector<std::string>& environment,
                                std::optional<pid_t>& pid, std::string& error) {
  pid.reset();
  auto text = unitText(identifier, executable, environment);
  if (!text) {
    error = "the extension's path or environment cannot be written into a unit";
    return false;
  }
  if (!writeStateFile(unitFile(identifier), *text)) {
    error = "cannot write " + unitFile(identifier).string();
    return false;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--user", "daemon-reload"},
        std::vector<std::string>{"--user", "restart", identifier + ".service"}}) {
    auto status = process::run(systemctl_, args, {}, &error);
    if (!status) return false;
    if (*status != 0) {
      error = fmt::format("systemctl {} ended with status {}", args[1], *status);
      return false;
    }
  }
  return true;
}

}  // namespace orvanta::sysext
