// What the window's virtual-devices section shows about the virtual microphone driver: the
// installed version, the latest version published on the web site (fetched at most every 30
// minutes unless forced), whether that one is newer, installing the driver and opening its web
// page.
//
// The check looks at the driver again whenever the sound server has news (it restarted, which
// takes modules loaded by hand with it, or a device came or went): its observers hear of it on
// the main queue, as they do every 2 seconds while the window waits for the driver.
//
// Everything here runs on the main thread; the fetch's network wait happens on the HTTP
// client's own queue and the install's wait for the sound server on a queue of its own, and
// their results come back to the main queue. Failures of the fetch are silent: the last valid
// version stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/audio/virtual_mic_router.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/http/http_client.h"
#include "support/observer_list.h"

namespace orvanta {

class DriverCheck : public std::enable_shared_from_this<DriverCheck> {
 public:
  // Seconds after a valid fetch during which an unforced check does nothing.
  static constexpr double kQuietPeriod = 1800;
  static constexpr std::string_view kVersionPath = "/orvanta/audio-component/version.txt";

  struct Dependencies {
    // The clock of the quiet period; the main queue.
    dispatch::Dispatcher* dispatcher = nullptr;
    std::shared_ptr<net::HttpClient> http;
    // Finds the driver's devices (and carries the audio system the driver is installed into).
    VirtualMicRouter* router = nullptr;
    // The web site setting and the installer; the environment's app bundle when none.
    std::shared_ptr<const Bundle> bundle;
    // The web site in place of the bundle's setting; an empty text: no site.
    std::optional<std::string> site;
    // Opens a web page (the workspace); nothing happens when empty.
    std::function<void(const std::string& url)> openURL;
    // The time limit of one fetch.
    dispatch::Duration fetchTimeout = dispatch::seconds(8);
  };

  using ObserverId = std::uint64_t;

  static std::shared_ptr<DriverCheck> make(Dependencies dependencies);
  ~DriverCheck();
  DriverCheck(const DriverCheck&) = delete;
  DriverCheck& operator=(const DriverCheck&) = delete;

  // The version the installed driver carries; nothing when it is not installed.
  std::optional<std::string> installedDriverVersion() const;
  // Fetches the latest version unless one was fetched less than 30 minutes ago (and `force` is
  // false) or a fetch is running.
  void checkDriverUpdate(bool force = false);
  bool driverUpdateAvailable() const;
  // Whether the dotted version `candidate` is newer than `installed`.
  static bool isNewer(std::string_view candidate, std::string_view installed);
  // The version text a version file's body holds: trimmed, 1 to 16 characters, digits and dots
  // only; nothing otherwise.
  static std::optional<std::string> versionFromBody(std::string_view body);
  // The version file's address on the site `site` ("https://host[/base]"); nothing when no
  // https address can be formed.
  static std::optional<std::string> versionFileURL(std::string_view site);

  // Tells the observers the object changed (the window calls it every 2 seconds).
  void refresh();
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  // The installer package in the app's resources ("OrvantaAudio.pkg"), if the bundle has one.
  std::optional<std::filesystem::path> installerURL() const;
  // Installs the driver (its audio server modules) off the main queue, which loading them would
  // hold up for seconds with a slow server, and returns at once. `done` is called later on the
  // main queue, after the observers, with whether the driver is in place (never when the check
  // is gone by then). Installs asked for one after the other run one after the other.
  void openInstaller(std::function<void(bool installed)> done);
  // Opens the driver's page of the web site in the interface language.
  void openDriverWebPage();

  // Published state.
  const std::optional<std::string>& latestDriverVersion() const { return latestDriverVersion_; }
  bool checkingDriverUpdate() const { return checkingDriverUpdate_; }
  bool isFetching() const { return driverCheckTask_.has_value(); }
  // Monotonic seconds of the last valid fetch.
  std::optional<double> lastDriverCheck() const { return lastDriverCheck_; }

 private:
  explicit DriverCheck(Dependencies dependencies);
  void notify();
  void finishFetch(const net::HttpResult& result);

  const Dependencies deps_;
  std::shared_ptr<const Bundle> bundle_;

  std::optional<std::string> latestDriverVersion_;
  bool checkingDriverUpdate_ = false;
  std::optional<std::uint64_t> driverCheckTask_;  // the running fetch's number
  std::optional<double> lastDriverCheck_;
  std::uint64_t nextTask_ = 1;
  dispatch::QueuePtr installQueue_;  // made with the first install
  // The router's audio system, whose news this check follows.
  std::shared_ptr<audio::AudioSystem> audio_;
  audio::ServerObserverId serverObserver_ = 0;

  ObserverList<void()> observers_;
};

}  // namespace orvanta
