/*
 * Tracks the virtual microphone driver's update state for observers on the main queue.
 * checkDriverUpdate builds the version file's address from the site setting, marks a fetch as
 * running and hands the request to the HTTP client. finishFetch keeps a valid version and its
 * time, then clears the running fetch, so only one fetch runs at a time and a valid one starts the
 * quiet period. make subscribes to the audio system's server news and forwards it to the main
 * queue as a notification, and the destructor unsubscribes. openInstaller runs the install on a
 * serial queue made on first use and reports back on the main queue.
 */
#include "media/monitor/driver_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "media/audio/virtual_mic_driver.h"
#include "platform/environment.h"
#include "support/localization.h"

namespace orvanta {

namespace {

// The byte length of the white space or line break that `text` starts (or, with `atEnd`, ends)
// with: ASCII white space and the other Unicode spaces and line breaks, in UTF-8; 0 for none.
std::size_t whitespaceAt(std::string_view text, bool atEnd) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const char c = atEnd ? text.back() : text.front();
  // Single ASCII bytes are checked first, and only then the longer sequences.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  for (std::string_view w : kWide) {
    if (atEnd ? text.ends_with(w) : text.starts_with(w)) return w.size();
  }
  return 0;
}

// A decimal integer as a whole component ("+7" and "-3" included); 0 for anything else,
// numbers too large for 64 bits included.
std::int64_t componentValue(std::string_view text) {
  // from_chars does not accept a leading plus, so it is stripped here; a second sign after it, as
  // in "+-3", gives 0.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, overflow and an empty part all give 0, so "1.2b" compares as 1.0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// Splits on dots and drops empty parts: "1..2." gives [1, 2] and "" gives [].
std::vector<std::int64_t> components(std::string_view version) {
  std::vector<std::int64_t> out;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (!part.empty()) out.push_back(componentValue(part));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// The check subscribes only when it has a router and a dispatcher and the router has an audio
// system. The weak pointer means news that arrives after the check is gone is dropped on the main
// queue.
std::shared_ptr<DriverCheck> DriverCheck::make(Dependencies dependencies) {
  auto check = std::shared_ptr<DriverCheck>(new DriverCheck(std::move(dependencies)));
  if (check->deps_.router != nullptr && check->deps_.dispatcher != nullptr) {
    check->audio_ = check->deps_.router->audioSystem();
    if (check->audio_) {
      // Called on the audio system's thread: the news goes to the main queue.
      check->serverObserver_ = check->audio_->addServerObserver(
          [main = check->deps_.dispatcher->mainQueue(), weak = std::weak_ptr<DriverCheck>(check)] {
            main->async([weak] {
              if (const auto self = weak.lock()) self->notify();
            });
          });
    }
  }
  return check;
}

DriverCheck::~DriverCheck() {
  // serverObserver_ is nonzero only when make subscribed, and in that case audio_ is set.
  if (serverObserver_ != 0) audio_->removeServerObserver(serverObserver_);
}

DriverCheck::DriverCheck(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      bundle_(deps_.bundle ? deps_.bundle : environment()->bundle) {}

// Compares part by part, with a missing part counted as 0. "1.10" is newer than "1.9" because 10 >
// 9, while "1.0" and "1" are equal and so not newer.
bool DriverCheck::isNewer(std::string_view candidate, std::string_view installed) {
  const std::vector<std::int64_t> a = components(candidate);
  const std::vector<std::int64_t> b = components(installed);
  const std::size_t count = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> DriverCheck::versionFromBody(std::string_view body) {
  while (std::size_t n = whitespaceAt(body, false)) body.remove_prefix(n);
  while (std::size_t n = whitespaceAt(body, true)) body.remove_suffix(n);
  // White space is stripped repeatedly from both ends first, so "\n1.2.3\n" gives "1.2.3", while
  // "1.2-beta" gives nothing.
  if (body.empty() || body.size() > 16) return std::nullopt;
  for (char c : body) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return std::string(body);
}

std::optional<std::string> DriverCheck::versionFileURL(std::string_view site) {
  static constexpr std::string_view kScheme = "https://";
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  if (site.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(site[i])) != kScheme[i]) return std::nullopt;
  }
  const std::string_view rest = site.substr(kScheme.size());
  if (rest.front() == '/') return std::nullopt;  // no host
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    // Spaces, control bytes, DEL, '?', '#' and '\' reject the site, so the appended path always
    // ends up in the address's path.
    if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  return std::string(site) + std::string(kVersionPath);
}

// The driver is asked through the router's audio system on each call, so the answer follows
// installs and removals.
std::optional<std::string> DriverCheck::installedDriverVersion() const {
  if (deps_.router == nullptr) return std::nullopt;
  return VirtualMicDriver(deps_.router->audioSystem()).installedVersion();
}

// False until a fetch has succeeded, and false while no driver is installed.
bool DriverCheck::driverUpdateAvailable() const {
  if (!latestDriverVersion_) return false;
  const std::optional<std::string> installed = installedDriverVersion();
  if (!installed) return false;
  return isNewer(*latestDriverVersion_, *installed);
}

void DriverCheck::checkDriverUpdate(bool force) {
  // A failed fetch leaves lastDriverCheck_ unchanged, so the next unforced call tries again
  // instead of waiting 1,800 s.
  const double now = deps_.dispatcher->clock().nowSeconds();
  if (!force && lastDriverCheck_ && now - *lastDriverCheck_ < kQuietPeriod) return;
  if (driverCheckTask_) return;
  // deps_.site is used whenever it is present, even as empty text; an empty site then fails
  // versionFileURL and nothing is fetched.
  const std::optional<std::string> site = deps_.site ? deps_.site
                                          : bundle_  ? bundle_->infoString("OrvantaWebSite")
                                                     : std::nullopt;
  if (!site) return;
  const std::optional<std::string> url = versionFileURL(*site);
  if (!url) return;

  // The flags are set and the observers told before the request goes out, so the window sees the
  // check start; driverCheckTask_ blocks a second fetch until finishFetch.
  checkingDriverUpdate_ = true;
  driverCheckTask_ = nextTask_++;
  notify();
  deps_.http->get(*url, deps_.fetchTimeout, [weak = weak_from_this()](net::HttpResult result) {
    if (auto self = weak.lock()) self->finishFetch(result);
  });
}

void DriverCheck::finishFetch(const net::HttpResult& result) {
  // Only a 2xx status with a valid body updates the version and the quiet-period time; anything
  // else keeps the last valid version.
  if (result.response && result.response->status >= 200 && result.response->status <= 299) {
    if (std::optional<std::string> version = versionFromBody(result.response->body)) {
      latestDriverVersion_ = std::move(version);
      lastDriverCheck_ = deps_.dispatcher->clock().nowSeconds();
    }
  }
  // The running state is cleared on every outcome, then the observers are told.
  checkingDriverUpdate_ = false;
  driverCheckTask_.reset();
  notify();
}

void DriverCheck::refresh() { notify(); }

DriverCheck::ObserverId DriverCheck::addObserver(std::function<void()> observer) {
  return observers_.add(std::move(observer));
}

void DriverCheck::removeObserver(ObserverId id) { observers_.remove(id); }

void DriverCheck::notify() { observers_.notify(); }

std::optional<std::filesystem::path> DriverCheck::installerURL() const {
  if (!bundle_) return std::nullopt;
  return bundle_->resourcePath("OrvantaAudio", "pkg");
}

void DriverCheck::openInstaller(std::function<void(bool installed)> done) {
  const dispatch::QueuePtr main = deps_.dispatcher->mainQueue();
  // finish tells the observers before calling done, and does neither once the check is gone.
  auto finish = [weak = weak_from_this(), done = std::move(done)](bool installed) {
    const auto self = weak.lock();
    if (!self) return;
    self->notify();
    if (done) done(installed);
  };
  if (deps_.router == nullptr) {
    // Without a router the answer is false and is still delivered later, so done never runs inside
    // this call.
    main->async([finish] { finish(false); });
    return;
  }
  // The queue is reused, so installs asked for in turn run in turn.
  if (!installQueue_) installQueue_ = deps_.dispatcher->makeQueue("orvanta.driver.install");
  // The audio system is captured rather than the check, so the install runs to its end even if the
  // check goes away.
  installQueue_->async([audio = deps_.router->audioSystem(), main, finish] {
    const bool installed = VirtualMicDriver(audio).install();
    main->async([finish, installed] { finish(installed); });
  });
}

void DriverCheck::openDriverWebPage() {
  const std::string url = LocalizationManager::shared()->webPageURL("audio-component");
  if (deps_.openURL) deps_.openURL(url);
}

}  // namespace orvanta
