// The driver check: comparing and validating versions, fetching the version file from a local
// HTTPS server on the virtual clock (quiet period, forced and overlapping checks, failures that
// stay silent and within their time limit), and the driver rows' answers.
#include "media/monitor/driver_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/environment.h"
#include "support/localization.h"
#include "test_support/https_server.h"
#include "test_support/localization_peer.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;
using Answer = test::HttpsServer::Answer;

// Per the table below, components compare as numbers, so "1.10" beats "1.9" and "10" beats "9.99".
// Missing trailing components count as zero, so "1.2" and "1.2.0" are equal both ways. Any
// candidate beats an empty installed version. Candidates like "1.x", "1..2", "1.-1" or one too
// large for a number never win against "1.0".
TEST(DriverCheckVersions, ComparesDottedVersionsComponentByComponent) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  // Each case is asked in one direction only. "1.x" losing to "1.0" but beating "0.9" shows an
  // unreadable component counting as no more than zero.
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"2", "1.9.9", true},
      {"1.2.1", "1.2", true},
      {"1.x", "1.0", false},
      {"1.x", "0.9", true},
      {"1..2", "1.2", false},
      {"1.2.", "1.2", false},
      {"", "", false},
      {"0.0.1", "", true},
      {"1.0", "1.0.0.0", false},
      {"10", "9.99", true},
      {"+2", "1", true},
      {"1.-1", "1.0", false},
      {"99999999999999999999", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriverCheck::isNewer(c.candidate, c.installed), c.newer)
        << c.candidate << " against " << c.installed;
  }
}

// A body is trimmed of surrounding whitespace first, including the Unicode spaces in the third
// case. What is left must be at most 16 characters of digits and dots. Anything else gives no
// version, including a bare space inside the number.
TEST(DriverCheckVersions, AcceptsOnlyShortTextsOfDigitsAndDots) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {" 1.4.2\n", "1.4.2"},
      {"\r\n\t2.0\r\n", "2.0"},
      {"\xC2\xA0"
       "3.1\xE2\x80\xA8",
       "3.1"},                                   // no-break space, line separator
      {"1234567890.23456", "1234567890.23456"},  // 16 characters
      {"1234567890.234567", std::nullopt},       // 17
      {"1.4a", std::nullopt},
      {"1. 4", std::nullopt},
      {"v1.4", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"1.4\xFF", std::nullopt},
      {"<html>1.4</html>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriverCheck::versionFromBody(c.body), c.version) << c.body;
  }
}

// Only https sites with a host are accepted. The fixed path "/orvanta/audio-component/version.txt"
// is appended after any base path, and a single trailing slash is not doubled. A space in the site
// rejects it.
TEST(DriverCheckVersions, TheVersionFileLivesUnderTheHttpsSite) {
  struct Case {
    const char* site;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"https://orvanta.example", "https://orvanta.example/orvanta/audio-component/version.txt"},
      {"https://orvanta.example/", "https://orvanta.example/orvanta/audio-component/version.txt"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/orvanta/audio-component/version.txt"},
      {"https://example.org/base", "https://example.org/base/orvanta/audio-component/version.txt"},
      {"http://orvanta.example", std::nullopt},
      {"orvanta.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://orvanta.example/a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DriverCheck::versionFileURL(c.site), c.url) << c.site;
}

// `check_` is declared after `dispatcher_` and `router_`, whose addresses it holds, so it is
// destroyed before them. `audio_` precedes `router_` because the router's initializer reads it.
class DriverCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bundle's site setting becomes the local server, so a check made here fetches from it
    // unless a test remakes the check.
    makeCheck(server_.baseURL());
    Environment env;
    env.defaults = std::make_shared<MemoryDefaults>();
    env.paths = test::pathsUnder(dir_.path());
    env.bundle = std::make_shared<Bundle>(dir_.path() / "Orvanta.app");
    env.preferredLanguages = {"en"};
    setEnvironment(env);
    // The shared localization is cleared here and again in TearDown, so no test sees strings
    // loaded by another.
    test::LocalizationPeer::setShared(nullptr);
  }
  void TearDown() override { test::LocalizationPeer::setShared(nullptr); }

  // `site` goes into the bundle's setting; `override` in place of it when given.
  void makeCheck(const std::string& site, dispatch::Duration timeout = dispatch::seconds(8),
                 std::optional<std::string> override = std::nullopt) {
    const fs::path app = dir_.path() / "Orvanta.app";
    fs::create_directories(app / "Contents");
    // This JSON holds the bundle's site setting. It is read only when `override` is absent.
    std::ofstream(app / "Contents" / "Info.json") << R"({"OrvantaWebSite": ")" << site << "\"}";
    net::HttpClient::Options options;
    // The client trusts the local server's own certificate file, so the HTTPS fetch can succeed.
    options.caFile = server_.certificateFile();
    DriverCheck::Dependencies deps;
    deps.dispatcher = &dispatcher_;
    deps.http = std::make_shared<net::HttpClient>(dispatcher_, options);
    deps.router = &router_;
    deps.bundle = std::make_shared<Bundle>(app);
    // Absent means use the bundle's setting. An empty string means no site at all, and no fetch,
    // as the first test shows.
    deps.site = std::move(override);
    deps.openURL = [this](const std::string& url) { opened_.push_back(url); };
    deps.fetchTimeout = timeout;
    check_ = DriverCheck::make(deps);
    // Each notification records the checking flag at that moment, so `checkingSeen_` lists the
    // flag's transitions. Remaking the check registers a fresh observer on the new one.
    check_->addObserver([this] { checkingSeen_.push_back(check_->checkingDriverUpdate()); });
  }

  void serve(Answer answer) { server_.answer(std::string(DriverCheck::kVersionPath), answer); }
  // Counts every request the server has seen since the fixture began, across remade checks.
  std::size_t requests() const { return server_.requests().size(); }

  // Checks and lets the fetch run to its end.
  void checkAndWait(bool force = false) {
    check_->checkDriverUpdate(force);
    // The fetch completes on the dispatcher, so nothing is published until it runs.
    dispatcher_.runUntilIdle();
  }

  // A simulated input device with the virtual microphone's UID carrying `version` is what
  // `installedDriverVersion` then reports.
  void installDriver(const std::string& version) {
    audio::SimAudioSystem::DeviceSpec mic;
    mic.uid = std::string(VirtualMicDriver::kMicrophoneUID);
    mic.name = std::string(VirtualMicDriver::kMicrophoneName);
    mic.input = audio::SimAudioSystem::StreamSpec{};
    mic.properties.emplace(std::string(VirtualMicDriver::kVersionProperty), version);
    audio_->addDevice(mic);
  }

  test::HttpsServer server_;
  test::TempDir dir_;
  dispatch::ManualDispatcher dispatcher_;
  std::shared_ptr<audio::SimAudioSystem> audio_ = std::make_shared<audio::SimAudioSystem>();
  VirtualMicRouter router_{
      VirtualMicRouter::Dependencies{audio_, nullptr, [](std::string_view) {}, nullptr}};
  std::shared_ptr<DriverCheck> check_;
  std::vector<bool> checkingSeen_;
  std::vector<std::string> opened_;
};

TEST_F(DriverCheckTest, ASiteGivenInPlaceOfTheBundlesIsTheOneAskedAndAnEmptyOneAsksNothing) {
  serve(Answer::with(200, "2.0"));
  makeCheck("https://orvanta.example", dispatch::seconds(8), server_.baseURL());
  checkAndWait();
  EXPECT_EQ(check_->latestDriverVersion(), "2.0");
  EXPECT_EQ(requests(), 1u);

  // Empty override with a reachable bundle site: the flag never rises and no request is made even
  // when forced.
  makeCheck(server_.baseURL(), dispatch::seconds(8), std::string());
  check_->checkDriverUpdate(true);
  EXPECT_FALSE(check_->checkingDriverUpdate());
  dispatcher_.runUntilIdle();
  EXPECT_EQ(requests(), 1u) << "no site, no fetch";
}

TEST_F(DriverCheckTest, AValidBodyIsPublishedAndStartsTheQuietPeriod) {
  serve(Answer::with(200, " 1.4.2\n"));
  check_->checkDriverUpdate();
  EXPECT_TRUE(check_->checkingDriverUpdate());
  dispatcher_.runUntilIdle();
  EXPECT_FALSE(check_->checkingDriverUpdate());
  EXPECT_EQ(check_->latestDriverVersion(), "1.4.2");
  // The quiet period is stamped with the virtual clock's current time in seconds.
  EXPECT_EQ(check_->lastDriverCheck(), dispatcher_.clock().nowSeconds());
  EXPECT_EQ(checkingSeen_, (std::vector<bool>{true, false}));
  ASSERT_EQ(requests(), 1u);
  EXPECT_NE(server_.requests()[0].find("GET /orvanta/audio-component/version.txt "),
            std::string::npos);

  // Within 30 minutes nothing is fetched, unless forced.
  serve(Answer::with(200, "1.5"));
  // 1,799 s is one second short of the 30-minute quiet period.
  dispatcher_.advance(dispatch::seconds(1799));
  checkAndWait();
  EXPECT_EQ(requests(), 1u);
  checkAndWait(true);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(check_->latestDriverVersion(), "1.5");

  // The forced fetch began a new quiet period.
  dispatcher_.advance(dispatch::seconds(1799));
  checkAndWait();
  EXPECT_EQ(requests(), 2u);
  // 1,799 + 2 = 1,801 s since the forced fetch, past 1,800, so this unforced check fetches.
  dispatcher_.advance(dispatch::seconds(2));
  checkAndWait();
  EXPECT_EQ(requests(), 3u);
}

TEST_F(DriverCheckTest, AnAnswerThatIsNoVersionPublishesNothingAndAllowsTheNextCheck) {
  serve(Answer::with(200, "1.0"));
  checkAndWait();
  ASSERT_EQ(check_->latestDriverVersion(), "1.0");
  const auto quietSince = check_->lastDriverCheck();
  // Exactly 1,800 s later an unforced check is already allowed.
  dispatcher_.advance(dispatch::seconds(1800));

  // Invalid characters, 17 characters, error statuses even with a valid body, and an empty body.
  // Each must leave the last good version and the quiet-period stamp untouched.
  const Answer answers[] = {Answer::with(200, "1.1 beta"), Answer::with(200, "12345678901234567"),
                            Answer::with(404, "1.9"), Answer::with(503, "1.9"),
                            Answer::with(200, "")};
  std::size_t expected = requests();
  for (const Answer& answer : answers) {
    serve(answer);
    checkAndWait();  // every one fetches again: no quiet period was started
    EXPECT_EQ(requests(), ++expected) << answer.status << " " << answer.body;
    EXPECT_EQ(check_->latestDriverVersion(), "1.0") << answer.status << " " << answer.body;
    EXPECT_EQ(check_->lastDriverCheck(), quietSince);
    EXPECT_FALSE(check_->checkingDriverUpdate());
  }
}

TEST_F(DriverCheckTest, ACheckWhileAFetchRunsDoesNothingForcedOrNot) {
  serve(Answer::with(200, "2.0"));
  // The second and third calls arrive while the first fetch is pending and are ignored. That
  // includes the forced one, so observers see only one rise and fall.
  check_->checkDriverUpdate();
  check_->checkDriverUpdate();
  check_->checkDriverUpdate(true);
  EXPECT_TRUE(check_->isFetching());
  dispatcher_.runUntilIdle();
  EXPECT_EQ(requests(), 1u);
  EXPECT_FALSE(check_->isFetching());
  EXPECT_EQ(checkingSeen_, (std::vector<bool>{true, false}));
}

TEST_F(DriverCheckTest, WithoutAnHttpsSiteNothingIsFetched) {
  for (const char* site : {"http://127.0.0.1:1", "", "not a site"}) {
    makeCheck(site);
    checkingSeen_.clear();
    check_->checkDriverUpdate(true);
    EXPECT_FALSE(check_->checkingDriverUpdate()) << site;
    // Zero tasks run shows that nothing was even scheduled for a rejected site.
    EXPECT_EQ(dispatcher_.runUntilIdle(), 0u) << site;
    EXPECT_TRUE(checkingSeen_.empty()) << site;
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DriverCheckTest, UnreachableOrSilentSitesFailQuietlyWithinTheTimeLimit) {
  serve(Answer::hanging());
  // Port 1 refuses connection, and the local server never answers. Both must give up within the
  // 0.5 s limit.
  for (const std::string& site : {std::string("https://127.0.0.1:1"), server_.baseURL()}) {
    makeCheck(site, dispatch::seconds(0.5));
    const auto begin = std::chrono::steady_clock::now();
    checkAndWait(true);
    // Real time is measured because the network wait happens outside the virtual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << site;
    EXPECT_FALSE(check_->checkingDriverUpdate()) << site;
    EXPECT_FALSE(check_->latestDriverVersion()) << site;
    // A failure leaves the version and the quiet-period stamp empty, and clears the flag.
    EXPECT_FALSE(check_->lastDriverCheck()) << site;
  }
}

TEST_F(DriverCheckTest, AnUpdateIsAvailableOnlyForAnInstalledOlderDriver) {
  serve(Answer::with(200, "1.0.1"));
  checkAndWait();
  ASSERT_EQ(check_->latestDriverVersion(), "1.0.1");
  EXPECT_FALSE(check_->installedDriverVersion());
  // Without an installed driver no update is offered, whatever the site reports.
  EXPECT_FALSE(check_->driverUpdateAvailable());  // no driver, whatever the site says

  installDriver("1.0.0");
  EXPECT_EQ(check_->installedDriverVersion(), "1.0.0");
  EXPECT_TRUE(check_->driverUpdateAvailable());

  serve(Answer::with(200, "1.0.0"));
  // Equal versions are not newer, so the offer disappears after a forced refetch.
  checkAndWait(true);
  EXPECT_FALSE(check_->driverUpdateAvailable());
}

TEST_F(DriverCheckTest, NoFetchedVersionMeansNoUpdate) {
  installDriver("1.0.0");
  EXPECT_FALSE(check_->driverUpdateAvailable());
}

TEST_F(DriverCheckTest, TheInstallerAndTheWebPage) {
  // The installer URL appears only once the package file exists in the bundle's Resources.
  EXPECT_FALSE(check_->installerURL());
  const fs::path pkg = dir_.path() / "Orvanta.app/Contents/Resources/OrvantaAudio.pkg";
  fs::create_directories(pkg.parent_path());
  std::ofstream(pkg) << "package";
  EXPECT_EQ(check_->installerURL(), pkg);

  // The in-process audio system has no server modules: nothing can be installed. The answer
  // comes through the main queue.
  std::optional<bool> installed;
  check_->openInstaller([&](bool result) { installed = result; });
  // The result is not delivered synchronously; it waits for the main queue to run.
  EXPECT_FALSE(installed);
  dispatcher_.runUntilIdle();
  EXPECT_EQ(installed, false);

  check_->openDriverWebPage();
  ASSERT_EQ(opened_.size(), 1u);
  // The web page is the site plus the component folder, handed to the injected `openURL` rather
  // than opened.
  EXPECT_EQ(opened_[0], server_.baseURL() + "/orvanta/audio-component/");
}

TEST_F(DriverCheckTest, ARefreshTellsTheObservers) {
  int calls = 0;
  const auto id = check_->addObserver([&] { ++calls; });
  // Refresh notifies synchronously; the fixture's own observer also fires but is not counted here.
  check_->refresh();
  EXPECT_EQ(calls, 1);
  check_->removeObserver(id);
  check_->refresh();
  EXPECT_EQ(calls, 1);
}

TEST_F(DriverCheckTest, AFetchThatEndsAfterTheCheckIsGoneIsDropped) {
  serve(Answer::with(200, "3.0"));
  check_->checkDriverUpdate();
  // The check is destroyed with its fetch still pending. The request still reaches the server, and
  // the late completion must not touch the freed check.
  check_.reset();
  EXPECT_NO_FATAL_FAILURE(dispatcher_.runUntilIdle());
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
