// How the system-extension stand-in runs an installed extension: as a systemd user service
// where `systemctl --user` works, else as a detached process of its own session. Either way the
// program is started with a fixed argument vector (its path alone), never through a shell.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::sysext {

class ExtensionLauncher {
 public:
  virtual ~ExtensionLauncher() = default;

  // A short name for logs and error texts ("systemd", "process").
  virtual std::string name() const = 0;

  // Stops the running instance of the extension `identifier` installed at `executable`, and
  // returns once it has ended (or could not be stopped). Nothing running is not an error.
  virtual void stop(const std::string& identifier, const std::filesystem::path& executable) = 0;

  // Starts the installed extension with `environment` ("NAME=value") added to this process's.
  // False with the reason in `error` when it could not be started; `pid` receives the new
  // process's id when the launcher knows it.
  virtual bool start(const std::string& identifier, const std::filesystem::path& executable,
                     const std::vector<std::string>& environment, std::optional<pid_t>& pid,
                     std::string& error) = 0;

  // Whether the process started as `pid` has ended.
  virtual bool hasEnded(pid_t pid) = 0;
};

// A detached process (its own session, output to /dev/null). Its pid is kept in
// "<stateFolder>/<identifier>.pid" so that a later run of the app can stop it; a recorded pid
// is only signalled while /proc says it runs the installed executable.
class DetachedProcessLauncher final : public ExtensionLauncher {
 public:
  explicit DetachedProcessLauncher(std::filesystem::path stateFolder);

  std::string name() const override { return "process"; }
  void stop(const std::string& identifier, const std::filesystem::path& executable) override;
  bool start(const std::string& identifier, const std::filesystem::path& executable,
             const std::vector<std::string>& environment, std::optional<pid_t>& pid,
             std::string& error) override;
  bool hasEnded(pid_t pid) override;

  std::filesystem::path pidFile(const std::string& identifier) const;

  // How many of the processes it started it still keeps track of: those that run, and those
  // that ended since the last start.
  std::size_t trackedChildren();

 private:
  std::filesystem::path stateFolder_;
  std::mutex mutex_;
  // Children of this process, with whether their reaper has seen them end. An ended child is
  // forgotten at the next start: an extension restarted for hours would otherwise leave one
  // entry per start.
  std::map<pid_t, std::shared_ptr<std::atomic<bool>>> children_;
};

// A systemd user service "<identifier>.service" in "<unitFolder>", (re)started with
// `systemctl --user`.
class SystemdUserLauncher final : public ExtensionLauncher {
 public:
  // systemctl: the program to run (a bare name is looked up on PATH).
  SystemdUserLauncher(std::filesystem::path unitFolder, std::string systemctl = "systemctl");

  // Whether `systemctl --user` reaches a user manager.
  static bool isAvailable(const std::string& systemctl = "systemctl");

  std::string name() const override { return "systemd"; }
  void stop(const std::string& identifier, const std::filesystem::path& executable) override;
  bool start(const std::string& identifier, const std::filesystem::path& executable,
             const std::vector<std::string>& environment, std::optional<pid_t>& pid,
             std::string& error) override;
  bool hasEnded(pid_t) override { return false; }

  std::filesystem::path unitFile(const std::string& identifier) const;
  // The unit's text; nothing when a path or an environment entry cannot be written into one
  // (control characters, an entry without "NAME=").
  static std::optional<std::string> unitText(const std::string& identifier,
                                             const std::filesystem::path& executable,
                                             const std::vector<std::string>& environment);

 private:
  std::filesystem::path unitFolder_;
  std::string systemctl_;
};

}  // namespace orvanta::sysext
