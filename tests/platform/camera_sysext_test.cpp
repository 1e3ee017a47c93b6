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
#include "test_support/child_process.h"
#include "test_support/english_strings.h"
#include "test_support/manual_dispatcher.h"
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
  auto o = options(test::makeAppWithExtension(temp.path() / "v1", "1"));
  // Started again by this test's request, not by the manager's own restart.
  o.restartDelay = dispatch::seconds(3600);
  auto manager = LocalSystemExtensionManager::make(o);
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

TEST_F(SystemExtensionTest, AnExtensionLeftRunningByAnEarlierRunIsLookedAfterByTheNextRun) {
  const fs::path app = test::makeAppWithExtension(temp.path() / "v1", "1");
  ASSERT_EQ(activate(LocalSystemExtensionManager::make(options(app)))->waitForEnd().back(),
            "finished");
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);

  // The app quits (its manager and launcher go; the extension runs on) and starts again.
  auto o = options(app);
  o.launcher = std::make_shared<sysext::DetachedProcessLauncher>(installFolder);
  o.restartDelay = dispatch::seconds(0.2);
  auto manager = LocalSystemExtensionManager::make(o);
  auto observer = std::make_shared<RecordingObserver>();
  manager->setObserver(observer, dispatcher->mainQueue());
  EXPECT_EQ(activate(manager)->waitForEnd(), std::vector<std::string>{"finished"});
  EXPECT_EQ(test::deviceServer(registry), *pid);

  // The extension it found crashes later: it is started again as if this run had started it.
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(observer->waitForEvents(2), (std::vector<std::string>{"stopped", "restarted"}));
  const auto again = recordedPid();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pid);
  EXPECT_EQ(test::deviceServer(registry), *again);
}

TEST_F(SystemExtensionTest, AnUpgradeSlowerThanTheRestartPauseStartsOneInstanceAndTellsOfNoStop) {
  auto o = options(test::makeAppWithExtension(temp.path() / "v1", "1"));
  o.restartDelay = dispatch::seconds(0.05);
  auto manager = LocalSystemExtensionManager::make(o);
  auto observer = std::make_shared<RecordingObserver>();
  manager->setObserver(observer, dispatcher->mainQueue());
  ASSERT_EQ(activate(manager)->waitForEnd().back(), "finished");
  const auto old = recordedPid();
  ASSERT_TRUE(old);

  // The app on disk is updated to build 2 while it runs, and build 2 takes a second to come up:
  // many restart pauses. The request stops build 1 itself; that stop is no failure to report or
  // to mend with a start of its own, which would race the request's instance for the device.
  const fs::path slow = temp.path() / "slow-program";
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\nexec '"
                      << fs::absolute(test::cameraExtensionProgram()).string() << "'\n";
  fs::permissions(slow, fs::perms::owner_all);
  test::makeAppWithExtension(temp.path() / "v1", "2", test::kCameraDeviceUID, slow);
  EXPECT_EQ(activate(manager)->waitForEnd(),
            (std::vector<std::string>{"replace 1 -> 2", "finished"}));
  EXPECT_EQ(observer->count(), 0u);
  const auto pid = recordedPid();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, *old);
  EXPECT_EQ(test::deviceServer(registry), *pid);
  EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/build-2"));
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

  // Down again at once: its device came up, but did not stay up, so the count goes on (it
  // starts from the first again only after a while up: ExtensionRestartTest).
  const std::size_t before = observer->stops().size();
  const std::size_t events = observer->count();
  ::kill(*recordedPid(), SIGKILL);
  ASSERT_GE(observer->waitForEvents(events + 2).size(), events + 2);
  const auto later = observer->stops();
  ASSERT_GT(later.size(), before);
  EXPECT_EQ(later[before].failures, later[before - 1].failures + 1);
  EXPECT_EQ(later[before].retryIn, dispatch::seconds(0.4));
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

// --- how failures in a row are counted, on a virtual clock

// The manager and the main queue run on a virtual clock, on the test thread, with the app's
// pauses (1 s doubling to 30 s, failures forgotten after 20 s up); the extension is a stand-in
// program that does what the test writes into its behaviour file (sysext_test_extension.cpp).
// The clock is moved on only once the real processes have done what the case waits for.
class ExtensionRestartTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useEnglishStrings(temp.path());
    fs::create_directories(registry);
    behave("serve");
  }

  void behave(const std::string& behaviour) {
    std::ofstream(behaviourFile, std::ios::trunc) << behaviour << "\n";
  }

  // The virtual clock runs far ahead of the real processes while the test waits for them, so
  // only a case about the ready limit has one that can pass.
  void make(dispatch::Duration readyTimeout = std::chrono::hours(1)) {
    LocalSystemExtensionManager::Options o;
    o.dispatcher = dispatcher;
    o.appBundle =
        test::makeAppWithExtension(temp.path() / "v1", "1", test::kCameraDeviceUID,
                                   test::buildPath("tests/platform/orvanta_test_sysext_extension"));
    o.installFolder = installFolder;
    o.registry = registry;
    o.launcher = launcher;
    o.environment = test::extensionEnvironment(registry, temp.path() / "data");
    o.environment.push_back("ORVANTA_TEST_BEHAVIOUR=" + behaviourFile.string());
    o.readyTimeout = readyTimeout;
    manager = LocalSystemExtensionManager::make(o);
    manager->setObserver(observer, dispatcher->mainQueue());
  }

  // Moves the virtual clock on in small steps, with real time between them for the processes,
  // until `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    return test::eventually(
        [&] {
          if (done()) return true;
          dispatcher->advance(dispatch::seconds(0.05));
          return done();
        },
        test::kPatience, std::chrono::milliseconds(2));
  }

  // Activates the extension; the request's events.
  std::vector<std::string> activate() {
    auto request =
        sysext::Request::activationRequest(test::kCameraExtensionID, dispatcher->mainQueue());
    request->setDelegate(delegate);
    manager->submitRequest(request);
    runUntil([&] {
      const auto events = delegate->events();
      return !events.empty() && (events.back() == "finished" || events.back() == "failed");
    });
    return delegate->events();
  }

  // The process the manager started last, once it runs (or ran).
  pid_t started() {
    std::optional<pid_t> pid;
    EXPECT_TRUE(test::eventually([&] {
      pid = test::readPidFile(launcher->pidFile(test::kCameraExtensionID));
      return pid.has_value();
    }));
    kill.add(pid);
    return pid.value_or(0);
  }
  void waitUntilEnded(pid_t pid) {
    ASSERT_TRUE(test::eventually([&] { return launcher->hasEnded(pid); }));
  }

  // Runs until the observer has heard one more event; an instance that came up and crashes is
  // let end before the clock moves on (the manager must see it end, however slow it is).
  std::string nextEvent(bool crashesOnceUp) {
    const std::size_t seen = observer->count();
    if (!runUntil([&] { return observer->count() > seen; })) return "nothing";
    const std::string event = observer->waitForEvents(seen + 1).at(seen);
    if (event == "restarted" && crashesOnceUp) waitUntilEnded(started());
    return event;
  }

  test::TempDir temp;
  fs::path registry = temp.path() / "cmio";
  fs::path installFolder = temp.path() / "data/orvanta/SystemExtensions";
  fs::path behaviourFile = temp.path() / "behaviour";
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  std::shared_ptr<sysext::DetachedProcessLauncher> launcher =
      std::make_shared<sysext::DetachedProcessLauncher>(installFolder);
  std::shared_ptr<LocalSystemExtensionManager> manager;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  test::KillOnExit kill;  // declared last: kills before the folders go
};

TEST_F(ExtensionRestartTest, FailuresAddUpUntilARestartedExtensionHasStayedUpForAWhile) {
  struct Case {
    const char* name;
    const char* behaviour;
    bool crashesOnceUp;
    const char* detail;
  };
  const Case cases[] = {
      {"ends before its device appears", "exit", false, "ended before its device appeared"},
      // Its device appears at every restart, only for a moment.
      {"ends once its device is up", "crash", true, "ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave("serve");
    make();
    ASSERT_EQ(activate().back(), "finished");
    behave(c.behaviour);
    ::kill(started(), SIGKILL);

    std::vector<std::string> events;
    while (observer->stops().size() < 6) {
      events.push_back(nextEvent(c.crashesOnceUp));
      ASSERT_NE(events.back(), "nothing");
      // Only the process that runs, or the one that ended last, is kept track of.
      EXPECT_EQ(launcher->trackedChildren(), 1u);
    }
    std::vector<int> failures;
    std::vector<double> pauses;
    const auto stops = observer->stops();
    for (std::size_t i = 0; i < stops.size(); ++i) {
      failures.push_back(stops[i].failures);
      pauses.push_back(std::chrono::duration<double>(stops[i].retryIn).count());
      // The first is the instance the test killed.
      if (i > 0) {
        EXPECT_NE(stops[i].why.detail.find(c.detail), std::string::npos) << stops[i].why.detail;
      }
    }
    EXPECT_EQ(failures, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 16, 30}));
    const auto restarts = std::count(events.begin(), events.end(), "restarted");
    EXPECT_EQ(restarts, c.crashesOnceUp ? 5 : 0);

    // It works again, but is killed 19.5 s after its device came up: not yet long enough.
    behave("serve");
    ASSERT_EQ(nextEvent(false), "restarted");
    dispatcher->advance(dispatch::seconds(19.5));
    ::kill(started(), SIGKILL);
    waitUntilEnded(started());
    ASSERT_EQ(nextEvent(false), "stopped");
    EXPECT_EQ(observer->stops().back().failures, 7);
    EXPECT_EQ(observer->stops().back().retryIn, dispatch::seconds(30));

    // Up for 20 s: the next failure is the first again, with the first pause.
    ASSERT_EQ(nextEvent(false), "restarted");
    dispatcher->advance(dispatch::seconds(20));
    ::kill(started(), SIGKILL);
    waitUntilEnded(started());
    ASSERT_EQ(nextEvent(false), "stopped");
    EXPECT_EQ(observer->stops().back().failures, 1);
    EXPECT_EQ(observer->stops().back().retryIn, dispatch::seconds(1));

    manager.reset();
    observer = std::make_shared<RecordingObserver>();
    delegate = std::make_shared<RecordingDelegate>();
  }
}

TEST_F(ExtensionRestartTest, AfterAFailedStartTheFirstFailedRestartIsTheSecondFailure) {
  struct Case {
    const char* name;
    const char* behaviour;
    dispatch::Duration readyTimeout;
    RequestError::Code code;
    double firstPause;
  };
  const Case cases[] = {
      // The first pause went before the restart.
      {"ended before its device appeared", "exit", std::chrono::hours(1),
       RequestError::Code::launchFailed, 2},
      // Waited for while it ran: no pause yet.
      {"ran past the ready limit, then ended", "silent", dispatch::seconds(1),
       RequestError::Code::timedOut, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave(c.behaviour);
    make(c.readyTimeout);
    ASSERT_EQ(activate().back(), "failed");
    ASSERT_TRUE(delegate->error());
    EXPECT_EQ(delegate->error()->code, c.code);
    if (c.code == RequestError::Code::timedOut) {
      const pid_t pid = started();
      ::kill(pid, SIGKILL);
      waitUntilEnded(pid);
    }
    ASSERT_EQ(nextEvent(false), "stopped");
    ASSERT_EQ(observer->stops().size(), 1u);
    EXPECT_EQ(observer->stops()[0].failures, 2);
    EXPECT_EQ(observer->stops()[0].retryIn, dispatch::seconds(c.firstPause));

    manager.reset();
    observer = std::make_shared<RecordingObserver>();
    delegate = std::make_shared<RecordingDelegate>();
  }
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

TEST_F(SystemExtensionTest, AnOlderBuildStillServingIsNotTakenForTheServiceThatWasStarted) {
  // A run of the app without a user bus started build 1 as a detached process.
  ASSERT_EQ(activate(LocalSystemExtensionManager::make(
                         options(test::makeAppWithExtension(temp.path() / "v1", "1"))))
                ->waitForEnd()
                .back(),
            "finished");
  const auto old = recordedPid();
  ASSERT_TRUE(old);

  // This run has one: a systemctl that runs the unit's program as the service, and stops it.
  const fs::path units = temp.path() / "units";
  const fs::path servicePid = temp.path() / "service.pid";
  const fs::path fake = temp.path() / "systemctl";
  std::ofstream(fake)
      << "#!/bin/sh\n"
      << "unit='" << (units / test::kCameraExtensionID).string() << ".service'\n"
      << "pids='" << servicePid.string() << "'\n"
      << "case \"$2\" in\n"
      << "  restart|stop) [ -f \"$pids\" ] && kill \"$(cat \"$pids\")\" 2>/dev/null; "
         "rm -f \"$pids\";;\n"
      << "esac\n"
      << "if [ \"$2\" = restart ]; then\n"
      << "  program=$(sed -n 's/^ExecStart=\"\\(.*\\)\"$/\\1/p' \"$unit\")\n"
      << "  ORVANTA_CMIO_DIR='" << registry.string() << "' XDG_DATA_HOME='"
      << (temp.path() / "data").string() << "' \"$program\" </dev/null >/dev/null 2>&1 &\n"
      << "  echo $! > \"$pids\"\n"
      << "fi\n"
      << "exit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto o = options(test::makeAppWithExtension(temp.path() / "v2", "2"));
  o.launcher = std::make_shared<sysext::SystemdUserLauncher>(units, fake.string());
  o.readyTimeout = dispatch::seconds(2);
  auto manager = LocalSystemExtensionManager::make(o);

  // Build 2's service cannot take the device while build 1 holds it: the upgrade is not done,
  // though build 1 answers at the device.
  auto delegate = activate(manager);
  EXPECT_EQ(delegate->waitForEnd(), (std::vector<std::string>{"replace 1 -> 2", "failed"}));
  kill.add(test::readPidFile(servicePid));
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, RequestError::Code::timedOut);
  EXPECT_EQ(test::deviceServer(registry), *old);

  // Build 2 is installed now, but what serves the device is build 1 still, from a file replaced
  // since: not "this very build runs already".
  EXPECT_EQ(activate(manager)->waitForEnd(),
            (std::vector<std::string>{"replace 2 -> 2", "failed"}));
  kill.add(test::readPidFile(servicePid));

  // Once build 1 has gone, the service that runs the installed build is taken.
  ::kill(*old, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !test::processAlive(*old); }));
  EXPECT_EQ(activate(manager)->waitForEnd().back(), "finished");
  const auto server = test::deviceServer(registry);
  ASSERT_TRUE(server);
  kill.add(server);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*server) + "/exe"),
            installed() / "Contents/MacOS" / test::kCameraExtensionID);
  EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/build-2"));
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
