// The system-extension stand-in with real processes: it installs the camera extension from an
// app directory into a temporary extension folder, replaces older copies and their running
// instances, waits for approval when asked to, and reports finished only once the new process
// serves the device in a temporary camera registry. Also the two ways it runs an extension.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/sysext/local_system_extension_manager.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/camera_extension_process.h"
#include "test_support/english_strings.h"
#include "test_support/paths_under.h"
#include "test_support/phone_process.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using sysext::LocalSystemExtensionManager;
using sysext::RequestError;

using test::readFile;

// Records the callbacks (on the request's queue) and answers the replacement question.
class RecordingDelegate final : public sysext::RequestDelegate {
 public:
  sysext::ReplacementAction actionForReplacingExtension(
      const sysext::Request&, const sysext::ExtensionProperties& existing,
      const sysext::ExtensionProperties& replacement) override {
    add("replace " + existing.bundleVersion + " -> " + replacement.bundleVersion);
    return answer;
  }
  void requestNeedsUserApproval(const sysext::Request&) override { add("approval"); }
  void didFinishWithResult(const sysext::Request&, sysext::RequestResult) override {
    add("finished");
  }
  void didFailWithError(const sysext::Request&, const RequestError& error) override {
    {
      std::lock_guard lock(mutex_);
      error_ = error;
    }
    add("failed");
  }

  // Waits for the request's end ("finished" or "failed"); the events so far.
  std::vector<std::string> waitForEnd(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] {
      return !events_.empty() && (events_.back() == "finished" || events_.back() == "failed");
    });
    return events_;
  }
  bool waitFor(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<RequestError> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  sysext::ReplacementAction answer = sysext::ReplacementAction::replace;

 private:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::optional<RequestError> error_;
};

// Records what the manager says about the extension after its request (on the main queue).
class RecordingObserver final : public sysext::ExtensionObserver {
 public:
  struct Stop {
    RequestError why;
    int failures = 0;
    dispatch::Duration retryIn{};
  };
  void extensionStopped(const std::string&, const RequestError& why, int failures,
                        dispatch::Duration retryIn) override {
    {
      std::lock_guard lock(mutex_);
      stops_.push_back({why, failures, retryIn});
      events_.push_back("stopped");
    }
    cv_.notify_all();
  }
  void extensionRestarted(const std::string&) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back("restarted");
    }
    cv_.notify_all();
  }
  // Waits until `count` events have come; all of them so far.
  std::vector<std::string> waitForEvents(std::size_t count,
                                         std::chrono::seconds limit = test::kPatience) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }
  bool waitFor(const std::string& event, std::chrono::seconds limit = test::kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<Stop> stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Stop> stops_;
};

class SystemExtensionTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useEnglishStrings(temp.path());
    fs::create_directories(registry);
  }

  LocalSystemExtensionManager::Options options(const fs::path& app) {
    LocalSystemExtensionManager::Options o;
    o.dispatcher = dispatcher;
    o.appBundle = app;
    o.installFolder = installFolder;
    o.registry = registry;
    o.launcher = launcher;
    o.environment = test::extensionEnvironment(registry, temp.path() / "data");
    return o;
  }

  // Submits an activation request for the camera extension; the delegate records the outcome.
  std::shared_ptr<RecordingDelegate> activate(
      const std::shared_ptr<LocalSystemExtensionManager>& m) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegates.push_back(delegate);
    auto request =
        sysext::Request::activationRequest(test::kCameraExtensionID, dispatcher->mainQueue());
    request->setDelegate(delegate);
    m->submitRequest(request);
    return delegate;
  }

  fs::path installed() const {
    return installFolder / (std::string(test::kCameraExtensionID) + ".systemextension");
  }
  std::optional<pid_t> recordedPid() {
    auto pid = test::readPidFile(installFolder / (std::string(test::kCameraExtensionID) + ".pid"));
    kill.add(pid);
    return pid;
  }

  // Activates an extension started by a shell script: `before` runs first, then the real
  // program. The ready limit is short, so a slow `before` makes the request time out.
  struct SlowStart {
    std::shared_ptr<LocalSystemExtensionManager> manager;
    std::shared_ptr<RecordingObserver> observer;
    std::shared_ptr<RecordingDelegate> delegate;
  };
  SlowStart activateSlowly(const std::string& before, double readyLimit, double restartDelay) {
    const fs::path slow = temp.path() / "slow-program";
    std::ofstream(slow) << "#!/bin/sh\n"
                        << before << "exec '"
                        << fs::absolute(test::cameraExtensionProgram()).string() << "'\n";
    fs::permissions(slow, fs::perms::owner_all);
    auto o =
        options(test::makeAppWithExtension(temp.path() / "v1", "1", test::kCameraDeviceUID, slow));
    o.readyTimeout = dispatch::seconds(readyLimit);
    o.restartDelay = dispatch::seconds(restartDelay);
    SlowStart start;
    start.manager = LocalSystemExtensionManager::make(o);
    start.observer = std::make_shared<RecordingObserver>();
    start.manager->setObserver(start.observer, dispatcher->mainQueue());
    start.delegate = activate(start.manager);
    return start;
  }

  test::TempDir temp;
  fs::path registry = temp.path() / "cmio";
  fs::path installFolder = temp.path() / "data/orvanta/SystemExtensions";
  std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  std::shared_ptr<sysext::DetachedProcessLauncher> launcher =
      std::make_shared<sysext::DetachedProcessLauncher>(installFolder);
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  test::KillOnExit kill;  // declared last: kills before the folders go
};

TEST_F(SystemExtensionTest, InstallsAndStartsTheExtensionAndFinishesOnceItsDeviceIsServed) {
  const fs::path app = test::makeAppWithExtension(temp.path() / "v1", "1");
  auto manager = LocalSystemExtensionManager::make(options(app));
  auto delegate = activate(manager);
  EXPECT_EQ(delegate->waitForEnd(), std::vector<std::string>{"finished"});
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(test::deviceServer(registry), *pid);
  const fs::path executable = installed() / "Contents/MacOS" / test::kCameraExtensionID;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), executable);
  EXPECT_EQ(readFile(installed() / "Contents/Info.json"),
            readFile(app / "Contents/Library/SystemExtensions" /
                     (std::string(test::kCameraExtensionID) + ".systemextension") /
                     "Contents/Info.json"));
}

TEST_F(SystemExtensionTest, ANewerBuildReplacesTheInstalledCopyAndItsRunningInstance) {
  auto first = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v1", "1")));
  ASSERT_EQ(activate(first)->waitForEnd().back(), "finished");
  const auto oldPid = recordedPid();
  ASSERT_TRUE(oldPid);

  // The next app run carries build 2.
  auto second = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v2", "2")));
  auto delegate = activate(second);
  EXPECT_EQ(delegate->waitForEnd(), (std::vector<std::string>{"replace 1 -> 2", "finished"}));
  const auto newPid = recordedPid();
  ASSERT_TRUE(newPid);
  EXPECT_NE(*newPid, *oldPid);
  EXPECT_FALSE(test::processAlive(*oldPid));
  EXPECT_EQ(test::deviceServer(registry), *newPid);
  EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/build-2"));
  EXPECT_FALSE(fs::exists(installed() / "Contents/Resources/build-1"));
  // Nothing but the bundle and the pid file is left in the folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(installFolder)) {
    entries.push_back(e.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"com.velmodine.orvanta.cameraextension.pid",
                                      "com.velmodine.orvanta.cameraextension.systemextension"}));
}

TEST_F(SystemExtensionTest, TheSameBuildAlreadyRunningFinishesWithoutARestart) {
  auto manager = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v1", "1")));
  ASSERT_EQ(activate(manager)->waitForEnd().back(), "finished");
  const auto pid = recordedPid();
  EXPECT_EQ(activate(manager)->waitForEnd(), std::vector<std::string>{"finished"});
  EXPECT_EQ(recordedPid(), pid);
  EXPECT_TRUE(test::processAlive(*pid));

  // Once it no longer runs, the same build is started again (after the replacement question).
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !test::deviceServer(registry); }));
  EXPECT_EQ(activate(manager)->waitForEnd(),
            (std::vector<std::string>{"replace 1 -> 1", "finished"}));
  EXPECT_NE(recordedPid(), pid);
}

TEST_F(SystemExtensionTest, DecliningTheReplacementCancelsAndLeavesTheInstalledCopyRunning) {
  auto first = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v1", "1")));
  ASSERT_EQ(activate(first)->waitForEnd().back(), "finished");
  const auto pid = recordedPid();

  auto second = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v2", "2")));
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->answer = sysext::ReplacementAction::cancel;
  auto request =
      sysext::Request::activationRequest(test::kCameraExtensionID, dispatcher->mainQueue());
  request->setDelegate(delegate);
  second->submitRequest(request);
  EXPECT_EQ(delegate->waitForEnd(), (std::vector<std::string>{"replace 1 -> 2", "failed"}));
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, RequestError::Code::requestCanceled);
  EXPECT_EQ(localized(delegate->error()->text), "The system extension request was canceled.");
  EXPECT_TRUE(test::processAlive(*pid));
  EXPECT_EQ(test::deviceServer(registry), *pid);
  EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/build-1"));
}

TEST_F(SystemExtensionTest, ANewExtensionWaitsForTheUsersApprovalWhenTheSettingAsksForIt) {
  auto o = options(test::makeAppWithExtension(temp.path() / "v1", "1"));
  o.requiresApproval = [] { return true; };
  o.approvalPollInterval = dispatch::seconds(0.05);
  auto manager = LocalSystemExtensionManager::make(o);
  auto delegate = activate(manager);
  ASSERT_TRUE(delegate->waitFor("approval"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(delegate->events(), std::vector<std::string>{"approval"});
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(manager->isApproved(test::kCameraExtensionID));

  manager->approve(test::kCameraExtensionID);
  EXPECT_EQ(delegate->waitForEnd(), (std::vector<std::string>{"approval", "finished"}));
  EXPECT_TRUE(manager->isApproved(test::kCameraExtensionID));
  recordedPid();

  // Approved once is approved for good (the record lives in the extension folder).
  auto again = LocalSystemExtensionManager::make(o);
  EXPECT_EQ(activate(again)->waitForEnd(), std::vector<std::string>{"finished"});
}

TEST_F(SystemExtensionTest, FailuresAreReportedWithALocalizedText) {
  struct Case {
    const char* name;
    std::function<fs::path()> app;
    RequestError::Code code;
    const char* text;
  };
  const Case cases[] = {
      {"no extension in the app",
       [&] {
         fs::create_directories(temp.path() / "empty/Orvanta.app/Contents");
         return temp.path() / "empty/Orvanta.app";
       },
       RequestError::Code::extensionNotFound,
       "The app does not contain the system extension “com.velmodine.orvanta.cameraextension”."},
      {"no device named",
       [&] { return test::makeAppWithExtension(temp.path() / "bad", "1", "../escape"); },
       RequestError::Code::invalidExtension,
       "The system extension “com.velmodine.orvanta.cameraextension” in the app is damaged."},
      {"ends at once",
       [&] {
         return test::makeAppWithExtension(temp.path() / "false", "1", test::kCameraDeviceUID,
                                           "/bin/false");
       },
       RequestError::Code::launchFailed, "The system extension could not be started: process "},
      {"never publishes the device it names",
       [&] { return test::makeAppWithExtension(temp.path() / "other", "1", "0000-OTHER-DEVICE"); },
       RequestError::Code::timedOut, "The system extension did not start within 1 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.app());
    o.readyTimeout = dispatch::seconds(1);
    auto manager = LocalSystemExtensionManager::make(o);
    auto delegate = activate(manager);
    EXPECT_EQ(delegate->waitForEnd().back(), "failed");
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, c.code);
    const std::string shown = localized(delegate->error()->text);
    EXPECT_EQ(shown.rfind(c.text, 0), 0u) << shown;
    EXPECT_NE(delegate->error()->description(shown).find("Code="), std::string::npos);
    // Whatever it started does not run on, unless it runs still and only came too late: that
    // one is waited for (it is killed when the test ends).
    if (auto pid = recordedPid(); pid && c.code != RequestError::Code::timedOut) {
      EXPECT_TRUE(test::eventually([&] { return !test::processAlive(*pid); }));
    }
  }
}

// --- after the request: an extension that ends is started again

TEST_F(SystemExtensionTest, AKilledExtensionIsStartedAgainAndTheObserverHearsItGoAndComeBack) {
  auto o = options(test::makeAppWithExtension(temp.path() / "v1", "1"));
  o.restartDelay = dispatch::seconds(0.2);
  auto manager = LocalSystemExtensionManager::make(o);
  auto observer = std::make_shared<RecordingObserver>();
  manager->setObserver(observer, dispatcher->mainQueue());
  ASSERT_EQ(activate(manager)->waitForEnd().back(), "finished");
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);

  ::kill(*pid, SIGKILL);
  EXPECT_EQ(observer->waitForEvents(2), (std::vector<std::string>{"stopped", "restarted"}));
  const auto stops = observer->stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].failures, 1);
  EXPECT_EQ(stops[0].retryIn, dispatch::seconds(0.2));
  EXPECT_EQ(stops[0].why.pid, pid);
  EXPECT_NE(stops[0].why.detail.find(fmt::format("process {} ended", *pid)), std::string::npos)
      << stops[0].why.detail;
  // The same installed program serves the device again, and is stopped by the next activation.
  const auto again = recordedPid();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pid);
  EXPECT_EQ(test::deviceServer(registry), *again);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*again) + "/exe"),
            installed() / "Contents/MacOS" / test::kCameraExtensionID);
}

TEST_F(SystemExtensionTest, StartsThatKeepFailingAreTriedAgainWithLongerPausesUntilOneWorks) {
  auto o = options(test::makeAppWithExtension(temp.path() / "v1", "1"));
  o.restartDelay = dispatch::seconds(0.1);
  o.longestRestartDelay = dispatch::seconds(0.4);
  auto manager = LocalSystemExtensionManager::make(o);
  auto observer = std::make_shared<RecordingObserver>();
  manager->setObserver(observer, dispatcher->mainQueue());
  ASSERT_EQ(activate(manager)->waitForEnd().back(), "finished");
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);

  // The installed program now ends at once.
  const fs::path program = installed() / "Contents/MacOS" / test::kCameraExtensionID;
  const fs::path real = temp.path() / "real-program";
  fs::rename(program, real);
  std::ofstream(program) << "#!/bin/sh\nexit 3\n";
  fs::permissions(program, fs::perms::owner_all);
  ::kill(*pid, SIGKILL);
  ASSERT_EQ(observer->waitForEvents(5).size(), 5u);

  // It comes back once the program works again.
  fs::remove(program);
  fs::copy_file(real, program);
  ASSERT_TRUE(observer->waitFor("restarted"));
  const auto stops = observer->stops();
  ASSERT_GE(stops.size(), 5u);
  std::vector<int> failures;
  std::vector<double> pauses;
  for (std::size_t i = 0; i < 5; ++i) {
    failures.push_back(stops[i].failures);
    pauses.push_back(std::chrono::duration<double>(stops[i].retryIn).count());
  }
  EXPECT_EQ(failures, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 0.2, 0.4, 0.4, 0.4}));
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(stops[i].why.code, RequestError::Code::launchFailed);
    EXPECT_NE(stops[i].why.detail.find("ended before its device appeared"), std::string::npos);
  }
  recordedPid();
  EXPECT_TRUE(test::deviceServer(registry));

  // Down again once it ran: the count and the pause start from the first.
  const std::size_t before = observer->stops().size();
  const std::size_t events = observer->count();
  ::kill(*recordedPid(), SIGKILL);
  ASSERT_GE(observer->waitForEvents(events + 2).size(), events + 2);
  const auto later = observer->stops();
  ASSERT_GT(later.size(), before);
  EXPECT_EQ(later[before].failures, 1);
  EXPECT_EQ(later[before].retryIn, dispatch::seconds(0.1));
  recordedPid();
}

TEST_F(SystemExtensionTest, AStartThatTimedOutIsTriedAgainAndComesUp) {
  // The first start is too slow for the ready limit; later ones are the real program.
  const fs::path marker = temp.path() / "slow-once";
  const auto [manager, observer, delegate] =
      activateSlowly("if [ ! -e '" + marker.string() + "' ]; then touch '" + marker.string() +
                         "'; sleep 3; exit 1; fi\n",
                     1, 0.2);
  EXPECT_EQ(delegate->waitForEnd().back(), "failed");
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, RequestError::Code::timedOut);
  const auto slowPid = recordedPid();

  // The slow one is waited for until it ends; then it is started again.
  EXPECT_EQ(observer->waitForEvents(2), (std::vector<std::string>{"stopped", "restarted"}));
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);
  EXPECT_NE(pid, slowPid);
  EXPECT_EQ(test::deviceServer(registry), *pid);
}

TEST_F(SystemExtensionTest, AStartSlowerThanTheReadyLimitIsNotStoppedAndIsTakenOnceItsDeviceIsUp) {
  // A machine so busy that the extension needs longer than the ready limit to come up.
  const auto [manager, observer, delegate] = activateSlowly("sleep 2\n", 0.5, 0.1);
  EXPECT_EQ(delegate->waitForEnd().back(), "failed");
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, RequestError::Code::timedOut);
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);

  // The same process comes up; nothing else was started beside it.
  EXPECT_EQ(observer->waitForEvents(1), std::vector<std::string>{"restarted"});
  EXPECT_EQ(test::deviceServer(registry), *pid);
  EXPECT_EQ(recordedPid(), pid);
}

TEST_F(SystemExtensionTest, ASocketPathThatCannotFitFailsTheRequestBeforeAnythingStarts) {
  auto first = LocalSystemExtensionManager::make(
      options(test::makeAppWithExtension(temp.path() / "v1", "1")));
  ASSERT_EQ(activate(first)->waitForEnd().back(), "finished");
  const auto running = recordedPid();
  ASSERT_TRUE(running);

  auto o = options(test::makeAppWithExtension(temp.path() / "v2", "2"));
  o.registry = temp.path() / std::string(120, 'r');
  auto manager = LocalSystemExtensionManager::make(o);
  auto delegate = activate(manager);
  EXPECT_EQ(delegate->waitForEnd(), std::vector<std::string>{"failed"});
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, RequestError::Code::launchFailed);
  const std::string shown = localized(delegate->error()->text);
  EXPECT_EQ(shown.rfind("The system extension could not be started: socket path too long (", 0), 0u)
      << shown;
  EXPECT_NE(shown.find(o.registry.string()), std::string::npos);
  EXPECT_FALSE(delegate->error()->pid);
  // Nothing was stopped, replaced or started.
  EXPECT_EQ(recordedPid(), running);
  EXPECT_TRUE(test::processAlive(*running));
  EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/build-1"));
  EXPECT_FALSE(fs::exists(o.registry));
}

TEST_F(SystemExtensionTest, StoppingSignalsOnlyAProcessThatRunsTheInstalledProgram) {
  // A pid file that names some other program (a pid reused since).
  fs::create_directories(installFolder);
  auto sleeper = test::spawnProcess("/bin/sleep", {"30"}, temp.path() / "out", temp.path() / "err");
  ASSERT_GT(sleeper, 0);
  kill.add(sleeper);
  std::ofstream(launcher->pidFile(test::kCameraExtensionID)) << sleeper << "\n";
  launcher->stop(test::kCameraExtensionID, installed() / "Contents/MacOS/x");
  EXPECT_TRUE(test::processAlive(sleeper));
  EXPECT_FALSE(fs::exists(launcher->pidFile(test::kCameraExtensionID)));
}

TEST_F(SystemExtensionTest, TheAppsOptionsComeFromItsEnvironment) {
  auto defaults = std::make_shared<MemoryDefaults>();
  Environment env;
  env.defaults = defaults;
  env.paths = test::pathsUnder(temp.path());
  env.bundle = std::make_shared<Bundle>(temp.path() / "Orvanta.app");
  const auto o = LocalSystemExtensionManager::optionsFor(env, dispatcher);
  EXPECT_EQ(o.appBundle, temp.path() / "Orvanta.app");
  EXPECT_EQ(o.installFolder, env.paths.data / "orvanta/SystemExtensions");
  EXPECT_EQ(o.readyTimeout, dispatch::seconds(10));
  ASSERT_TRUE(o.requiresApproval);
  EXPECT_FALSE(o.requiresApproval());
  defaults->set(LocalSystemExtensionManager::kRequireApprovalKey, true);
  EXPECT_TRUE(o.requiresApproval());
}

// --- as a systemd user service

TEST_F(SystemExtensionTest, TheUnitQuotesItsPathAndEnvironmentAndRefusesControlCharacters) {
  const auto text = sysext::SystemdUserLauncher::unitText("x.y", "/home/a b/100%/$HOME/\"q\"/prog",
                                                          {"ORVANTA_CMIO_DIR=/run/a b", "X=\"%\\"});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ExecStart=\"/home/a b/100%%/$$HOME/\\\"q\\\"/prog\"\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("Environment=\"ORVANTA_CMIO_DIR=/run/a b\"\n"), std::string::npos);
  EXPECT_NE(text->find("Environment=\"X=\\\"%%\\\\\"\n"), std::string::npos) << *text;
  EXPECT_FALSE(sysext::SystemdUserLauncher::unitText("x", "/a\nb", {}));
  EXPECT_FALSE(sysext::SystemdUserLauncher::unitText("x", "/a", {"A=1\nExecStart=/evil"}));
  EXPECT_FALSE(sysext::SystemdUserLauncher::unitText("x", "/a", {"NOEQUALS"}));
  EXPECT_FALSE(sysext::SystemdUserLauncher::unitText("x", "/a", {"=value"}));
}

TEST_F(SystemExtensionTest, TheServiceIsWrittenReloadedAndRestartedWithSystemctl) {
  // A systemctl that records its arguments, one run per line.
  const fs::path calls = temp.path() / "calls.txt";
  const fs::path fake = temp.path() / "systemctl";
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << calls.string()
                      << "'\n[ \"$2\" = restart ] && exit \"${FAKE_STATUS:-0}\"\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  sysext::SystemdUserLauncher systemd(temp.path() / "units", fake.string());

  std::optional<pid_t> pid;
  std::string error;
  ASSERT_TRUE(systemd.start("com.example.ext", "/opt/ext/prog", {"A=1"}, pid, error)) << error;
  EXPECT_FALSE(pid);
  EXPECT_EQ(readFile(calls), "--user daemon-reload\n--user restart com.example.ext.service\n");
  const std::string unit = readFile(temp.path() / "units/com.example.ext.service");
  EXPECT_NE(unit.find("ExecStart=\"/opt/ext/prog\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"A=1\"\n"), std::string::npos);
  // An extension that fails comes back, with room for every client it may serve.
  const auto service = unit.find("[Service]\n");
  ASSERT_NE(service, std::string::npos);
  EXPECT_NE(unit.find("\nRestart=on-failure\n", service), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nLimitNOFILE=4096\n", service), std::string::npos) << unit;

  systemd.stop("com.example.ext", "/opt/ext/prog");
  EXPECT_EQ(readFile(calls),
            "--user daemon-reload\n--user restart com.example.ext.service\n"
            "--user stop com.example.ext.service\n");

  // A restart that fails is a failed start.
  std::ofstream(fake, std::ios::trunc) << "#!/bin/sh\n[ \"$2\" = restart ] && exit 3\nexit 0\n";
  EXPECT_FALSE(systemd.start("com.example.ext", "/opt/ext/prog", {}, pid, error));
  EXPECT_EQ(error, "systemctl restart ended with status 3");
  EXPECT_FALSE(sysext::SystemdUserLauncher::isAvailable((temp.path() / "missing").string()));
}

}  // namespace
}  // namespace orvanta
