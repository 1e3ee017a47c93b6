// The Avahi backend with a bus but no avahi-daemon on it: a private dbus-daemon on a socket in
// the test's folder, so nothing reaches the network. (The D-Bus library reads the bus address
// once per process: this binary holds only this test.)
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <thread>

#include "platform/net/avahi_discovery.h"
#include "platform/thread_dispatcher.h"
#include "test_support/eventually.h"
#include "test_support/netns_pair.h"
#include "test_support/recorder.h"
#include "test_support/temp_dir.h"

namespace orvanta::net {
namespace {

TEST(AvahiBackendTest, WithoutADaemonTheBrowserWaitsAndThePublisherToo) {
  // Skip rather than fail where no bus daemon binary exists, since the test needs a real bus
  // process.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  test::TempDir dir;
  test::NetnsPair::writeDbusConfig(dir.path());
  // The daemon stays in the foreground, without a pid file, so the pid returned here is the one
  // that is killed and reaped at the end.
  pid_t bus = test::spawnProcess(
      "/usr/bin/dbus-daemon",
      {"--config-file=" + (dir.path() / "dbus.conf").string(), "--nofork", "--nopidfile"},
      dir.path() / "bus.log", dir.path() / "bus.log");
  ASSERT_GT(bus, 0);
  // The bus socket file appearing is what shows that the daemon listens, and only then is its
  // address handed to the backend.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir.path() / "bus.sock"); }))
      << "the bus did not come up";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "bus.sock").string()).c_str(),
           1);
  test::Recorder<std::string> states;
  {
    auto queue = dispatch::makeThreadQueue("orvanta.client");
    auto browser = avahi::browserFactory()("_orvanta._tcp");
    browser->setStateHandler([&](BrowserState state, const std::optional<NetError>& e) {
      states.push("browser " + describe(state, e));
    });
    browser->setResultsHandler([](const std::vector<BrowseResult>&) {});
    browser->start(queue);
    auto publisher = avahi::makePublisher();
    publisher->setStateHandler(
        [&](PublisherState state, const std::string& name, const std::optional<NetError>& e) {
          states.push(
              fmt::format("publisher {} {} {}", static_cast<int>(state), name, e ? e->text : ""));
        });
    publisher->start(queue, ServiceRegistration{"Phone", "_orvanta._tcp", 4000, {}});
    // One report is awaited from each side. With no daemon, the browser waits and the publisher
    // reports the daemon missing.
    EXPECT_TRUE(states.waitForCount(2));
    browser->cancel();
    publisher->cancel();
    // The empty task runs after anything already posted, so no handler touches the recorder after
    // the queue's scope ends.
    queue->sync([] {});
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::kill(bus, SIGKILL);
  ::waitpid(bus, nullptr, 0);
  auto items = states.items();
  ASSERT_GE(items.size(), 2u);
  // The items are searched rather than indexed, so the test does not depend on the order in which
  // the two handlers report.
  EXPECT_NE(std::find(items.begin(), items.end(), "browser waiting(Daemon not running)"),
            items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), "publisher 1 Phone Daemon not running"),
            items.end());
}

}  // namespace
}  // namespace orvanta::net
