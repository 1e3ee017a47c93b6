/*
 * Performs HTTPS GET requests with libcurl. get copies the URL, timeout and options into a task on
 * the client's own queue. There fetch runs the blocking transfer, and the result is then posted to
 * the main queue for the completion. fetch refuses non-https addresses before touching libcurl and
 * builds a fresh easy handle per request. It caps the body twice, through appendBody and
 * CURLOPT_MAXFILESIZE_LARGE, and reports either a status and body or an error text.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace orvanta::net {

namespace {

// curl_global_init runs once per process, on the first fetch; call_once keeps concurrent first
// fetches from racing.
void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHttps(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// cap comes from Options::maxBodyBytes; overflowed records that the cap, not the network, ended
// the transfer.
struct Body {
  std::string text;
  std::size_t cap = 0;
  bool overflowed = false;
};

// libcurl write callback receiving size * count bytes per call; returning less aborts. E.g. with a
// 16384-byte cap and 16000 held, a 1000-byte chunk sets overflowed and returns 0.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* body = static_cast<Body*>(context);
  const std::size_t n = size * count;
  if (body->text.size() + n > body->cap) {
    body->overflowed = true;
    return 0;  // ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(dispatch::Dispatcher& dispatcher) : HttpClient(dispatcher, Options{}) {}

HttpClient::HttpClient(dispatch::Dispatcher& dispatcher, Options options)
    : queue_(dispatcher.makeQueue("orvanta.http")),
      mainQueue_(dispatcher.mainQueue()),
      options_(std::move(options)) {}

void HttpClient::get(const std::string& url, dispatch::Duration timeout, Completion completion) {
  // Options are copied into the task, which captures no reference to this.
  queue_->async([url, timeout, options = options_, main = mainQueue_,
                 completion = std::move(completion)]() mutable {
    HttpResult result = fetch(url, timeout, options);
    main->async([completion = std::move(completion), result = std::move(result)]() mutable {
      // An empty completion is allowed; the result is then dropped.
      if (completion) completion(std::move(result));
    });
  });
}

HttpResult HttpClient::fetch(const std::string& url, dispatch::Duration timeout,
                             const Options& options) {
  HttpResult result;
  if (!isHttps(url)) {
    result.error = "only https addresses are fetched";
    return result;
  }
  initializeCurl();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "no transfer handle";
    return result;
  }
  CURL* c = curl.get();
  // Clamped to at least 1 ms, e.g. 500 µs truncates to 0 and becomes 1; a 0 would reach libcurl as
  // no limit.
  const long timeoutMs = std::max<long>(
      1, long(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));

  Body body;
  body.cap = options.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // If appending a header fails, the list built so far is still sent; the request proceeds rather
  // than failing.
  for (const char* header : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
    curl_slist* next = curl_slist_append(list, header);
    if (next == nullptr) break;
    list = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and every redirect are limited to https, with five redirects at most.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Lets libcurl refuse a body whose announced size already exceeds the cap; appendBody catches
  // bodies with no declared size.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBodyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvanta");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());

  // Blocks this thread until the transfer ends, fails or reaches timeoutMs.
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // Both ways of overflowing give one message: appendBody's abort or libcurl's size refusal.
    if (body.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
      result.error = "response body too large";
    } else {
      // Prefers libcurl's detailed error buffer, falling back to the generic text for the code.
      result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    }
    return result;
  }
  HttpResponse response;
  // Any status, 404 included, is a completed exchange; judging it is left to the completion.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.text);
  result.response = std::move(response);
  return result;
}

}  // namespace orvanta::net
