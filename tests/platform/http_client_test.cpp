// HTTPS GET against a local HTTPS server: answers, statuses, the body cap, redirects, the
// https-only rule, certificate checks, the time limit and delivery on the main queue.
#include "platform/http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/thread_dispatcher.h"
#include "test_support/https_server.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/tcp_listener.h"

using namespace orvanta;
using net::HttpClient;
using net::HttpResult;
using Answer = test::HttpsServer::Answer;

namespace {

// A plain TCP listener on 127.0.0.1 that never accepts: it tells whether anyone connected.
class PlainListener {
 public:
  // listenOnLoopback fills in port, which is kept as a string for building URLs.
  PlainListener() {
    std::uint16_t port = 0;
    fd_ = test::listenOnLoopback(4, port);
    port_ = std::to_string(port);
  }
  ~PlainListener() { ::close(fd_); }
  const std::string& port() const { return port_; }
  // The socket never accepts, so a pending connection makes it readable; poll waits up to 50 ms
  // for one.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

 private:
  int fd_ = -1;
  std::string port_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Trusts only the test server's certificate through caFile; default options do not, as
  // AnUntrustedCertificateFails shows.
  HttpClient::Options trusting() const {
    HttpClient::Options options;
    options.caFile = server_.certificateFile();
    return options;
  }
  // The static fetch runs to completion and returns the result, with a 5-second limit unless the
  // caller gives another.
  HttpResult fetch(const std::string& path, dispatch::Duration timeout = dispatch::seconds(5)) {
    return HttpClient::fetch(server_.baseURL() + path, timeout, trusting());
  }

  test::HttpsServer server_;
};

TEST_F(HttpClientTest, AnswersCarryTheirStatusAndBody) {
  server_.answer("/v.txt", Answer::with(200, " 1.4.2\n"));
  server_.answer("/gone.txt", Answer::with(404, "not here"));
  server_.answer("/oops", Answer::with(503, ""));

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  for (const Case& c : {Case{"/v.txt", 200, " 1.4.2\n"}, Case{"/gone.txt", 404, "not here"},
                        Case{"/oops", 503, ""}}) {
    HttpResult result = fetch(c.path);
    ASSERT_TRUE(result.response) << c.path << ": " << result.error;
    EXPECT_EQ(result.response->status, c.status) << c.path;
    EXPECT_EQ(result.response->body, c.body) << c.path;
    EXPECT_TRUE(result.error.empty());
  }
}

TEST_F(HttpClientTest, RequestsBypassCaches) {
  server_.answer("/v.txt", Answer::with(200, "1"));
  ASSERT_TRUE(fetch("/v.txt").response);
  // Exactly one request must reach the server, and it must carry the no-cache header.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /v.txt "), std::string::npos);
  EXPECT_NE(requests[0].find("Cache-Control: no-cache"), std::string::npos);
}

TEST_F(HttpClientTest, ABodyOverTheCapFails) {
  // The cap is inclusive: a body of exactly kDefaultMaxBodyBytes passes, while one byte more gives
  // no response and an error.
  server_.answer("/big", Answer::with(200, std::string(HttpClient::kDefaultMaxBodyBytes + 1, 'x')));
  server_.answer("/fits", Answer::with(200, std::string(HttpClient::kDefaultMaxBodyBytes, 'x')));
  HttpResult big = fetch("/big");
  EXPECT_FALSE(big.response);
  EXPECT_FALSE(big.error.empty());
  HttpResult fits = fetch("/fits");
  ASSERT_TRUE(fits.response) << fits.error;
  EXPECT_EQ(fits.response->body.size(), HttpClient::kDefaultMaxBodyBytes);
}

// A 301 to the same https server is followed, but a 302 to plain http is refused before any
// connection reaches the plain listener.
TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
  PlainListener plain;
  server_.answer("/v.txt", Answer::with(200, "2.0"));
  server_.answer("/moved", Answer::redirect(301, server_.baseURL() + "/v.txt"));
  server_.answer("/downgrade",
                 Answer::redirect(302, "http://127.0.0.1:" + plain.port() + "/v.txt"));
  HttpResult moved = fetch("/moved");
  ASSERT_TRUE(moved.response) << moved.error;
  EXPECT_EQ(moved.response->body, "2.0");
  HttpResult downgrade = fetch("/downgrade");
  EXPECT_FALSE(downgrade.response);
  EXPECT_FALSE(plain.connected());
}

TEST_F(HttpClientTest, AnUntrustedCertificateFails) {
  server_.answer("/v.txt", Answer::with(200, "1"));
  HttpResult result =
      HttpClient::fetch(server_.baseURL() + "/v.txt", dispatch::seconds(5), HttpClient::Options{});
  EXPECT_FALSE(result.response);
  EXPECT_FALSE(result.error.empty());
}

TEST_F(HttpClientTest, AServerThatNeverAnswersFailsAtTheTimeLimit) {
  server_.answer("/slow", Answer::hanging());
  const auto begin = std::chrono::steady_clock::now();
  // A 0.3 s limit must end the request after at least 250 ms and well before 5 s.
  HttpResult result = fetch("/slow", dispatch::seconds(0.3));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(result.response);
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClientScheme, NonHttpsAddressesFailWithoutAConnection) {
  PlainListener plain;
  const std::string port = plain.port();
  // Plain http, another scheme, no scheme, a file address, an https address with no host, and an
  // empty string must each fail with an error, and none may connect.
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.1:" + port + "/v.txt", "ftp://127.0.0.1:" + port + "/v.txt",
           "127.0.0.1:" + port, "file:///etc/hostname", "https://", ""}) {
    HttpResult result = HttpClient::fetch(url, dispatch::seconds(1), {});
    EXPECT_FALSE(result.response) << url;
    EXPECT_FALSE(result.error.empty()) << url;
  }
  EXPECT_FALSE(plain.connected());
}

TEST(HttpClientDelivery, TheResultArrivesOnTheMainQueue) {
  dispatch::ThreadDispatcher dispatcher;
  HttpClient client(dispatcher);
  std::promise<bool> onMain;
  // Nothing listens on port 1 of the loopback address, so the request fails; the callback records
  // whether it ran on the main queue.
  client.get("https://127.0.0.1:1/none", dispatch::seconds(2), [&](HttpResult result) {
    onMain.set_value(dispatcher.mainQueue()->isCurrent() && !result.response);
  });
  auto future = onMain.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(HttpClientDelivery, OnTheVirtualClockTheRequestRunsWhenTheQueuesRun) {
  dispatch::ManualDispatcher dispatcher;
  HttpClient client(dispatcher);
  int calls = 0;
  // The manual dispatcher runs nothing until runUntilIdle, so the callback count stays 0 until
  // then and is exactly 1 afterwards, with the plain-http address failing.
  client.get("http://127.0.0.1:1/none", dispatch::seconds(1), [&](HttpResult result) {
    ++calls;
    EXPECT_FALSE(result.response);
  });
  EXPECT_EQ(calls, 0);
  dispatcher.runUntilIdle();
  EXPECT_EQ(calls, 1);
}

}  // namespace
