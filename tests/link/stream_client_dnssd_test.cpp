// DNS-SD end to end through real avahi-daemons: orvanta-phone publishes "_orvanta._tcp" in one
// network namespace, StreamClient browses from another, finds it by its TXT name, resolves it
// and connects. Nothing leaves the two namespaces: the only link between them is their veth
// pair, and each has its own D-Bus and Avahi. Without the rights to make namespaces the test
// reports itself skipped with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "link/stream_client.h"
#include "platform/net/avahi_discovery.h"
#include "platform/net/tcp_connection.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/english_strings.h"
#include "test_support/netns_pair.h"
#include "test_support/phone_process.h"
#include "test_support/read_file.h"
#include "test_support/recorder.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string kind;
  std::string text;
  bool flag = false;
};

using test::readFile;

// Browses and connects from the calling thread's namespace; returns what it saw.
void browseAndConnect(test::Recorder<Seen>& seen, const std::string& wantedName,
                      std::chrono::seconds timeout) {
  dispatch::ThreadDispatcher dispatcher;
  auto client =
      StreamClient::create(dispatcher, net::tcpConnectionFactory(net::avahi::makeResolver()),
                           net::avahi::browserFactory());
  auto main = dispatcher.mainQueue();
  std::map<std::string, net::Endpoint> devices;
  std::map<std::string, std::string> names;
  bool connecting = false;
  main->sync([&] {
    client->onDiagnostic = [&seen](const std::string& line) { seen.push({"diagnostic", line}); };
    client->onStatus = [&seen](const UserText& status, bool connected) {
      seen.push({"status", localized(status), connected});
    };
    client->onState = [&seen](const StreamState& s) { seen.push({"state", s.deviceName}); };
    client->onVideoFrame = [&seen](std::vector<std::uint8_t>, bool key) {
      seen.push({"video", "", key});
    };
    client->onDeviceNames = [&](const std::map<std::string, std::string>& n) { names = n; };
    client->onDevices = [&](const std::map<std::string, net::Endpoint>& d) {
      devices = d;
      for (const auto& [key, name] : names) seen.push({"found", name});
      if (connecting) return;
      for (const auto& [key, name] : names) {
        if (name == wantedName && devices.count(key) > 0) {
          connecting = true;
          client->connect(devices.at(key));
        }
      }
    };
    client->startBrowsing();
  });
  seen.waitUntil(
      [](const std::vector<Seen>& items) {
        int video = 0;
        for (const auto& s : items) video += s.kind == "video" ? 1 : 0;
        return video >= 3;
      },
      timeout);
  // Cut the callbacks (they hold this function's locals), then wait until the client is gone:
  // a handler on its queue may hold it a moment longer.
  std::weak_ptr<StreamClient> weak = client;
  main->sync([&] {
    client->disconnect();
    client->onDiagnostic = nullptr;
    client->onStatus = nullptr;
    client->onState = nullptr;
    client->onVideoFrame = nullptr;
    client->onDeviceNames = nullptr;
    client->onDevices = nullptr;
    client.reset();
  });
  for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  main->sync([] {});
}

TEST(StreamClientDnssdTest, APhonePublishedInOneNamespaceIsFoundAndConnectedFromAnother) {
  test::TempDir dir;
  test::useEnglishStrings(dir.path());
  test::NetnsPair net(dir.path() / "net");
  if (!net.skipReason().empty()) GTEST_SKIP() << net.skipReason();
  ASSERT_TRUE(net.ready()) << net.error();

  // The phone, in namespace A, on its own bus.
  test::PhoneProcess phone(dir.path() / "phone",
                           {"--listen", net.a().address, "--name", "Netns Phone"},
                           /*mdns=*/true, {"DBUS_SYSTEM_BUS_ADDRESS=" + net.a().busAddress()},
                           "/usr/sbin/ip", {"netns", "exec", net.a().ns});
  ASSERT_TRUE(phone.port()) << phone.stderrText();

  // The client, in namespace B, on B's bus: set before any thread of the client exists (the
  // D-Bus library reads the address once per process, so this binary holds this one test).
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", net.b().busAddress().c_str(), 1);
  test::Recorder<Seen> seen;
  bool entered = false;
  std::thread side([&] {
    entered = test::NetnsPair::enter(net.b());
    if (entered) browseAndConnect(seen, "Netns Phone", 60s);
  });
  side.join();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(entered);

  auto items = seen.items();
  std::string story;
  for (const auto& s : items) story += s.kind + " " + s.text + "\n";
  SCOPED_TRACE("client saw:\n" + story + "phone:\n" + phone.stderrText() + "\ndaemons A:\n" +
               readFile(net.a().dir / "daemons.log") + "\ndaemons B:\n" +
               readFile(net.b().dir / "daemons.log"));
  auto has = [&](const std::string& kind, const std::string& text) {
    return std::any_of(items.begin(), items.end(),
                       [&](const Seen& s) { return s.kind == kind && s.text == text; });
  };
  EXPECT_TRUE(has("diagnostic", "browser 状态 ready")) << phone.stderrText();
  EXPECT_TRUE(has("found", "Netns Phone"));
  EXPECT_TRUE(has("status", "Connected"));
  EXPECT_TRUE(has("state", "Netns Phone"));
  int video = 0;
  for (const auto& s : items) video += s.kind == "video" ? 1 : 0;
  EXPECT_GE(video, 3);

  // The phone saw the client come from B's side of the pair.
  auto connected = phone.waitForEvent({{"event", "connected"}});
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["peer"].get<std::string>().rfind(net.b().address + ":", 0), 0u);
  EXPECT_TRUE(phone.waitForEvent({{"event", "mdns"}, {"state", "published"}}));
}

}  // namespace
}  // namespace orvanta
