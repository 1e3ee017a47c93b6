// The system-extension manager of this platform: it installs an extension from the app
// directory into the user's extension folder and runs it.
//
// An activation request for identifier I:
//  1. finds the bundle "<app>/Contents/Library/SystemExtensions/*.systemextension" whose
//     Contents/Info.json names I as CFBundleIdentifier; it must name a plain CFBundleExecutable
//     in Contents/MacOS and the device it publishes (OrvantaDeviceUID);
//  2. when approval is required and I has not been approved yet, tells the delegate that the
//     user must approve and waits until approve(I) is called or the approval record
//     "<install folder>/I.approved" appears;
//  3. when a copy is installed already: finishes at once when it is the same build, byte for
//     byte, and its device is served by a process running that installed file (looked after from
//     then on); otherwise asks the delegate whether to replace it;
//  4. stops the running instance, copies the bundle into the install folder under a temporary
//     name and swaps it into place in one rename (the older copy goes), and starts it;
//  5. finishes once the extension's device socket in the camera registry is served by the new
//     process (by a process running the installed executable file, when the launcher does not
//     know the process: an older build still running elsewhere does not count); fails when that
//     process ends first, or when the device has not appeared within
//     the ready timeout (a process that still runs is left to come up and looked after; a
//     service whose process is unknown is stopped again). A socket path that cannot be bound (too
//     long for a socket address) fails the request before anything is stopped or started.
// After a request the extension is looked after, as the system looks after the extensions it
// runs: when the process it started ends without being asked to (a systemd service is started
// again by systemd itself), or when a start failed, it is started again after a pause of
// restartDelay, doubled after every failure in a row up to longestRestartDelay. The failures
// in a row and the pause start from the first again only once the restarted extension's device
// has stayed up for stableAfter: an extension that publishes its device and then crashes keeps
// failing, with ever longer pauses. The observer hears every stop and restart. A new request
// for the extension takes over from there.
// Requests are carried out one after another on the queue "orvanta.sysext"; the delegate is
// called on each request's own queue.
#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/environment.h"
#include "platform/sysext/extension_launcher.h"
#include "platform/sysext/system_extension.h"

namespace orvanta::sysext {

class LocalSystemExtensionManager final
    : public SystemExtensionManager,
      public std::enable_shared_from_this<LocalSystemExtensionManager> {
 public:
  // The user-defaults Boolean that makes every new extension wait for the user's approval.
  static constexpr const char* kRequireApprovalKey = "orvanta.sysext.requireApproval";

  struct Options {
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    // The app directory ("Orvanta.app") that carries the extensions.
    std::filesystem::path appBundle;
    // Where extensions are installed: $XDG_DATA_HOME/orvanta/SystemExtensions.
    std::filesystem::path installFolder;
    // The camera registry the devices appear in; empty: the registry of this process.
    std::filesystem::path registry;
    // Whether a new extension needs the user's approval; null: never.
    std::function<bool()> requiresApproval;
    // Null: a systemd user service when `systemctl --user` works, else a detached process.
    std::shared_ptr<ExtensionLauncher> launcher;
    // Added to the extension's environment ("NAME=value").
    std::vector<std::string> environment;
    dispatch::Duration readyTimeout = dispatch::seconds(10);
    dispatch::Duration pollInterval = dispatch::seconds(0.05);
    dispatch::Duration approvalPollInterval = dispatch::seconds(1);
    // How often a running extension is looked at, and the pauses before it is started again.
    dispatch::Duration watchInterval = dispatch::seconds(0.25);
    dispatch::Duration restartDelay = dispatch::seconds(1);
    dispatch::Duration longestRestartDelay = dispatch::seconds(30);
    // How long a restarted extension's device must stay up before its failures are forgotten.
    dispatch::Duration stableAfter = dispatch::seconds(20);
  };

  // The options of the running app: its bundle, $XDG_DATA_HOME/orvanta/SystemExtensions, the
  // approval setting from its user defaults, and the places it shares with the extension
  // (ORVANTA_CMIO_DIR, XDG_RUNTIME_DIR, XDG_DATA_HOME, ORVANTA_ROOT) when they are set.
  static Options optionsFor(const Environment& environment,
                            std::shared_ptr<dispatch::Dispatcher> dispatcher);

  static std::shared_ptr<LocalSystemExtensionManager> make(Options options);

  void submitRequest(RequestPtr request) override;
  void setObserver(std::weak_ptr<ExtensionObserver> observer, dispatch::QueuePtr queue) override;

  // The user approves the extension: it no longer needs approval, and a request waiting for it
  // goes on. Any thread.
  void approve(const std::string& identifier);
  bool isApproved(const std::string& identifier) const;

  // Where the extension `identifier` is (or would be) installed, and its approval record.
  std::filesystem::path installedBundle(const std::string& identifier) const;
  std::filesystem::path approvalRecord(const std::string& identifier) const;

  // The launcher in use (chosen on first use when none was given).
  std::shared_ptr<ExtensionLauncher> launcher();

  struct Job;
  struct Watch;

 private:
  explicit LocalSystemExtensionManager(Options options);

  void startNext();
  void locate(const std::shared_ptr<Job>& job);
  void checkApproval(const std::shared_ptr<Job>& job);
  void checkInstalled(const std::shared_ptr<Job>& job);
  void install(const std::shared_ptr<Job>& job);
  void poll(const std::shared_ptr<Job>& job);
  void finish(const std::shared_ptr<Job>& job);
  void fail(const std::shared_ptr<Job>& job, RequestError::Code code, std::string detail,
            std::optional<pid_t> pid = std::nullopt);
  void done();
  // Whether the device is served: by the process `pid` when it is known, else by a process
  // that runs the file `executable`.
  bool deviceServedBy(const std::string& deviceUID, std::optional<pid_t> pid,
                      const std::filesystem::path& executable) const;
  // The process that serves the device, whatever it runs.
  std::optional<pid_t> deviceServer(const std::string& deviceUID) const;
  std::filesystem::path registry() const;
  RequestError makeError(const std::string& identifier, RequestError::Code code,
                         std::string detail) const;

  // Looking after an extension once its request is over.
  void lookAfter(const std::shared_ptr<Job>& job, std::optional<RequestError> failure);
  bool isCurrent(const std::shared_ptr<Watch>& watch) const;
  void watchRunning(const std::shared_ptr<Watch>& watch);
  void stopped(const std::shared_ptr<Watch>& watch, const RequestError& why);
  void restart(const std::shared_ptr<Watch>& watch);
  void pollRestart(const std::shared_ptr<Watch>& watch);

  const Options options_;
  const dispatch::QueuePtr queue_;
  // On queue_ only.
  std::deque<std::shared_ptr<Job>> jobs_;
  bool busy_ = false;
  std::shared_ptr<ExtensionLauncher> launcher_;
  // The extensions looked after, by identifier.
  std::map<std::string, std::shared_ptr<Watch>> watches_;

  mutable std::mutex observerMutex_;
  std::weak_ptr<ExtensionObserver> observer_;
  dispatch::QueuePtr observerQueue_;
};

}  // namespace orvanta::sysext
