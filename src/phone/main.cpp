// orvanta-phone: a phone peer of the Orvanta link (see --help).
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "phone/phone_options.h"
#include "phone/phone_server.h"
#include "platform/net/avahi_discovery.h"
#include "platform/thread_dispatcher.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = phone::parseOptions(args);
  if (!parsed.options) {
    fmt::print(stderr, "orvanta-phone: {}\n(see --help)\n", parsed.error);
    // Bad options end with status 2, as the help text states.
    return 2;
  }
  if (parsed.options->help) {
    fmt::print("{}", phone::helpText());
    return 0;
  }
  const phone::PhoneOptions options = *parsed.options;
  phone::PhoneServer server(options);

  dispatch::QueuePtr mdnsQueue;
  net::ServicePublisherPtr publisher;
  if (options.mdns) {
    // Publishing starts only once the server reports its port, because --port 0 has the port
    // chosen when listening begins.
    server.onListening = [&](std::uint16_t port) {
      mdnsQueue = dispatch::makeThreadQueue("orvanta.phone.mdns");
      publisher = net::avahi::makePublisher();
      // Every publisher state goes to the events file; any state other than published is also
      // printed to stderr.
      publisher->setStateHandler([&server](net::PublisherState state, const std::string& name,
                                           const std::optional<net::NetError>& error) {
        const char* what = state == net::PublisherState::published ? "published"
                           : state == net::PublisherState::waiting ? "waiting"
                           : state == net::PublisherState::failed  ? "failed"
                                                                   : "other";
        server.events().write({{"event", "mdns"},
                               {"state", what},
                               {"name", name},
                               {"error", error ? error->text : std::string()}});
        if (state != net::PublisherState::published) {
          fmt::print(stderr, "orvanta-phone: DNS-SD {}: {}\n", what, error ? error->text : "");
        }
      });
      // The registration carries the listening port and a TXT entry "name" holding the phone's
      // name.
      publisher->start(
          mdnsQueue,
          net::ServiceRegistration{options.name, "_orvanta._tcp", port, {{"name", options.name}}});
    };
  }
  int status = server.run();
  // The publisher is cancelled first, then an empty sync on its queue waits for work already
  // queued there, because the state handler uses server by reference.
  if (publisher) publisher->cancel();
  if (mdnsQueue) mdnsQueue->sync([] {});
  return status;
}
