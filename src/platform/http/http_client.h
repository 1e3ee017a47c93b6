// HTTPS GET requests for small texts (a version file, for example).
//
// Only https addresses are fetched, redirects included; anything else fails at once without a
// connection. Every request has a time limit for the whole exchange, bypasses caches, and takes
// at most a small body: a longer one fails. The request runs on the client's own queue and its
// result reaches the completion on the main queue, success or failure alike; a request never
// outlives its time limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch.h"

namespace orvanta::net {

struct HttpResponse {
  long status = 0;  // the HTTP status of the final response
  std::string body;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // none when the exchange failed
  std::string error;                     // why it failed; empty on success
};

class HttpClient {
 public:
  static constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024;

  struct Options {
    // Certificates to trust instead of the system's (a test server's own certificate).
    std::optional<std::filesystem::path> caFile;
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  };

  using Completion = std::function<void(HttpResult)>;

  explicit HttpClient(dispatch::Dispatcher& dispatcher);
  HttpClient(dispatch::Dispatcher& dispatcher, Options options);

  // Fetches `url`; `completion` runs on the main queue once the exchange ended or `timeout`
  // passed.
  void get(const std::string& url, dispatch::Duration timeout, Completion completion);

  // The fetch itself, on the calling thread.
  static HttpResult fetch(const std::string& url, dispatch::Duration timeout,
                          const Options& options);

 private:
  const dispatch::QueuePtr queue_;
  const dispatch::QueuePtr mainQueue_;
  const Options options_;
};

}  // namespace orvanta::net
