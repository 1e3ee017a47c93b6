// The whole app but its window, end to end: a real orvanta-phone process reached through the
// host override, the app built by its composition root on real threads, the real camera
// extension activated through the extension stand-in in a temporary camera registry, and a
// private PulseAudio server with the microphone driver. Another client of the camera registry
// reads the camera and another client of the sound server records "Orvanta Microphone".
//
// The model is driven only through its main queue, as the window drives it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_model.h"
#include "app/app_root.h"
#include "media/audio/virtual_mic_driver.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/net/tcp_connection.h"
#include "platform/sysext/local_system_extension_manager.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/audio_signal.h"
#include "test_support/camera_extension_process.h"
#include "test_support/english_strings.h"
#include "test_support/eventually.h"
#include "test_support/fake_service_directory.h"
#include "test_support/fake_workspace.h"
#include "test_support/localization_peer.h"
#include "test_support/offscreen_gui.h"
#include "test_support/phone_process.h"
#include "test_support/pulse_server.h"
#include "test_support/stamped_camera_reader.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = test::StampedCameraReader::Kind;
using Picture = test::StampedCameraReader::Picture;

test::PulseServer& pulse() {
  static test::PulseServer server;
  return server;
}

// The phone's first picture size (quality 0 at 16:9), which the camera scales to 1280x720.
constexpr int kPhoneWidth = 640;
constexpr const char* kPhoneName = "Desk Phone";
// A tone nothing else in the test plays.
constexpr double kPhoneTone = 660;
// Every wait: generous, for a busy machine running the sanitizers.
constexpr auto kLong = 40s;

std::size_t countOf(const std::vector<Picture>& pictures, Kind kind) {
  return std::size_t(std::count_if(pictures.begin(), pictures.end(),
                                   [kind](const Picture& p) { return p.kind == kind; }));
}

// The position of the first picture of `kind`, or the end.
std::size_t firstOf(const std::vector<Picture>& pictures, Kind kind, std::size_t from = 0) {
  for (std::size_t i = from; i < pictures.size(); ++i) {
    if (pictures[i].kind == kind) return i;
  }
  return pictures.size();
}

// Whether the stamped pictures from `from` on are the phone's in the order it sent them.
testing::AssertionResult stampsInOrder(const std::vector<Picture>& pictures, std::size_t from = 0) {
  std::optional<phone::FrameStamp> last;
  for (std::size_t i = from; i < pictures.size(); ++i) {
    const auto& stamp = pictures[i].stamp;
    if (!stamp) continue;
    if (last &&
        (stamp->frameNumber <= last->frameNumber || stamp->sendTimeNanos <= last->sendTimeNanos)) {
      return testing::AssertionFailure() << "picture " << i << " is frame " << stamp->frameNumber
                                         << " after frame " << last->frameNumber;
    }
    last = stamp;
  }
  return testing::AssertionSuccess();
}

class AppEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse().ok()) << pulse().output();
    test::useEnglishStrings(temp.path());
    env = environment();
    // The developer switch that activates the camera extension at start.
    env->defaults->set("orvanta.activateCamera", true);
    fs::create_directories(registry);

    audio::PulseAudioOptions pulseOptions;
    pulseOptions.server = pulse().server();
    audio = audio::PulseAudioSystem::create(pulseOptions);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->waitUntilReady(10s));
    ASSERT_TRUE(VirtualMicDriver(audio).install()) << pulse().output();
  }

  void TearDown() override {
    reader.reset();
    if (root) {
      main->sync([&] {
        model.reset();
        root->shutdown();
        root.reset();
      });
    }
    phone.reset();
    test::LocalizationPeer::setShared(nullptr);
  }

  // --- the phone

  // Starts orvanta-phone with `args` on the link's own port, the one the host override dials,
  // at a loopback address of this test's own so that nothing else on the machine that uses
  // the port is in the way; the host file names that address.
  void startPhone(std::vector<std::string> args) {
    std::vector<std::string> all = {"--name", kPhoneName, "--tone", fmt::format("{}", kPhoneTone)};
    all.insert(all.end(), args.begin(), args.end());
    auto started = test::startPhoneOnLoopback(temp.path(), StreamClient::defaultPort, all);
    phone = std::move(started.process);
    phoneAddress = started.address;
    ASSERT_TRUE(phone) << "no phone could listen";
    const fs::path hostFile = env->paths.resolve("/Users/Shared/Orvanta/host");
    fs::create_directories(hostFile.parent_path());
    std::ofstream(hostFile) << phoneAddress << "\n";
  }

  // --- the app

  // Builds the app over this machine's real backends, pointed at the test's registry, sound
  // server and phone, and starts it as the window does when it is shown.
  void startApp() {
    auto extensionOptions = sysext::LocalSystemExtensionManager::Options();
    extensionOptions.dispatcher = dispatcher;
    extensionOptions.appBundle = test::buildDir() / "Orvanta.app";
    extensionOptions.installFolder = installFolder();
    extensionOptions.registry = registry;
    extensionOptions.launcher =
        std::make_shared<sysext::DetachedProcessLauncher>(extensionOptions.installFolder);
    extensionOptions.environment = test::extensionEnvironment(registry, env->paths.data);

    AppBackends backends;
    // Nothing is found by browsing: the host override names the phone.
    backends.connections = net::tcpConnectionFactory(directory->resolver());
    backends.browsers = directory->browserFactory();
    backends.audio = audio;
    audio::PulsePlaybackOptions playbackOptions;
    playbackOptions.server = pulse().server();
    backends.playback = audio::makePulsePlaybackStream(playbackOptions);
    backends.cameras = std::make_shared<CmioCameraDeviceSystem>(registry);
    backends.extensions = sysext::LocalSystemExtensionManager::make(extensionOptions);
    backends.workspace = std::make_shared<test::FakeWorkspace>();
    backends.installPlatform = std::make_shared<LinuxInstallPlatform>();
    backends.generalLog = [this](std::string_view line) { keep(lines, line); };
    backends.cameraLog = [this](std::string_view line) { keep(cameraLines, line); };

    main->sync([&] {
      AppRoot::Options options;
      options.dispatcher = dispatcher;
      options.environment = env;
      options.terminate = [] {};
      root = AppRoot::build(options, std::move(backends));
      model = root->model();
      model->start();
    });
    // The extension the activation started goes when the test ends, whatever happened.
    ASSERT_TRUE(test::eventually([&] { return extensionPid().has_value(); }, kLong));
    kill.add(extensionPid());
  }

  // Starts the phone and the app, waits until the camera's sink is connected and the phone's
  // stream flows, and starts reading the camera.
  void startAll(std::vector<std::string> phoneArgs = {}) {
    ASSERT_NO_FATAL_FAILURE(startPhone(std::move(phoneArgs)));
    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_TRUE(onMainEventually([&] { return root->camera()->sinkQueue() != nullptr; }))
        << "camera:\n"
        << logText(cameraLines);
    ASSERT_NO_FATAL_FAILURE(openReader());
  }

  void openReader() {
    reader = std::make_unique<test::StampedCameraReader>(registry, kPhoneWidth,
                                                         VirtualCameraManager::kDeviceUID);
    ASSERT_TRUE(reader->open());
  }

  // Waits for `count` of the phone's pictures at the reader after the `from`th picture.
  bool waitForStamped(std::size_t from, std::size_t count) {
    return reader->waitFor(
        from, [count](const auto& pictures) { return countOf(pictures, Kind::stamped) >= count; },
        kLong);
  }

  // Runs `read` on the main queue until it holds.
  bool onMainEventually(const std::function<bool()>& read,
                        std::chrono::milliseconds timeout = kLong) {
    return test::eventually(
        [&] {
          bool value = false;
          main->sync([&] { value = read(); });
          return value;
        },
        timeout);
  }

  template <class F>
  auto onMain(F read) {
    decltype(read()) value{};
    main->sync([&] { value = read(); });
    return value;
  }

  // --- the microphone

  // Records "Orvanta Microphone" as 32-bit float stereo at 48 kHz with the sound server's own
  // recording program, a client of the server in a process of its own, until `enough` holds for
  // what it recorded so far; that recording, or nothing when it never held.
  std::vector<float> recordMicrophoneUntil(
      const std::function<bool(const std::vector<float>&)>& enough) {
    const std::string program = test::pulse_detail::findProgram("parec");
    if (program.empty()) {
      ADD_FAILURE() << "no parec";
      return {};
    }
    const fs::path file = temp.path() / "microphone.raw";
    const pid_t pid = test::spawnProcess(
        program,
        {"--server=" + pulse().server(),
         "--device=" + std::string(VirtualMicDriver::kMicrophoneUID), "--format=float32le",
         "--rate=48000", "--channels=2", "--latency-msec=20", "--raw"},
        file, temp.path() / "parec.txt");
    if (pid <= 0) {
      ADD_FAILURE() << "parec did not start";
      return {};
    }
    auto read = [&] {
      std::error_code ec;
      std::vector<float> samples(std::size_t(fs::file_size(file, ec) / sizeof(float)) / 2 * 2);
      std::ifstream in(file, std::ios::binary);
      in.read(reinterpret_cast<char*>(samples.data()),
              std::streamsize(samples.size() * sizeof(float)));
      return samples;
    };
    std::vector<float> samples;
    const bool done = test::eventually(
        [&] {
          std::this_thread::sleep_for(100ms);
          samples = read();
          return enough(samples);
        },
        kLong);
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!done) return {};
    return samples;
  }

  // --- the extension

  fs::path installFolder() const { return env->paths.data / "orvanta/SystemExtensions"; }
  std::optional<pid_t> extensionPid() const {
    return test::readPidFile(installFolder() / (std::string(test::kCameraExtensionID) + ".pid"));
  }
  fs::path installedProgram() const {
    return installFolder() / (std::string(test::kCameraExtensionID) + ".systemextension") /
           "Contents/MacOS" / test::kCameraExtensionID;
  }

  // --- logs

  void keep(std::vector<std::string>& into, std::string_view line) {
    std::lock_guard lock(logMutex);
    into.emplace_back(line);
  }
  int logged(const std::vector<std::string>& in, const std::string& text) {
    std::lock_guard lock(logMutex);
    return int(std::count_if(in.begin(), in.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::string logText(const std::vector<std::string>& in) {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const auto& l : in) all += l + "\n";
    return all;
  }

  test::TempDir temp;
  fs::path registry = temp.path() / "cmio";
  std::shared_ptr<const Environment> env;
  std::shared_ptr<audio::PulseAudioSystem> audio;
  std::shared_ptr<net::FakeServiceDirectory> directory = net::FakeServiceDirectory::create();
  test::KillOnExit kill;
  std::mutex logMutex;
  std::vector<std::string> lines;
  std::vector<std::string> cameraLines;
  std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  dispatch::QueuePtr main = dispatcher->mainQueue();
  std::shared_ptr<AppRoot> root;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<test::PhoneProcess> phone;
  std::string phoneAddress;
  std::unique_ptr<test::StampedCameraReader> reader;
};

TEST_F(AppEndToEndTest, ThePhonesPicturesReachACameraReaderAndItsToneTheMicrophone) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_TRUE(waitForStamped(0, 30)) << reader->describe(0);
  const auto pictures = reader->since(0);
  // Black until the phone's first picture, then the phone's pictures only, in order.
  const std::size_t first = firstOf(pictures, Kind::stamped);
  EXPECT_EQ(countOf(std::vector<Picture>(pictures.begin() + std::ptrdiff_t(first), pictures.end()),
                    Kind::stamped),
            pictures.size() - first)
      << reader->describe(0);
  EXPECT_TRUE(stampsInOrder(pictures));

  main->sync([&] {
    EXPECT_TRUE(model->isConnected());
    EXPECT_EQ(model->lastTargetName(), phoneAddress);
    EXPECT_EQ(model->connectedTitle(), kPhoneName);
    EXPECT_TRUE(model->virtualMic().routing());
  });
  EXPECT_EQ(logged(cameraLines, "直接连接主机 " + phoneAddress), 1);

  // The microphone is the default input now, and another program records the phone's tone.
  EXPECT_EQ(pulse().defaultSource(), VirtualMicDriver::kMicrophoneUID);
  // The phone's sine at its level, in 50 ms windows: a window that a 660 Hz sine of amplitude
  // 0.5 fits closely carries the phone's tone (a tone even 20 Hz off drifts a whole cycle in a
  // window). On a busy machine a chunk that comes late leaves a gap in some windows, so the
  // recording goes on until half a second of whole windows has come in each channel.
  auto wholeWindows = [](const std::vector<float>& samples, std::size_t channel) {
    const auto recorded = test::channelOf(samples, 2, channel);
    const std::span<const float> all(recorded);
    int whole = 0;
    for (std::size_t at = 0; at + 2'400 <= all.size(); at += 2'400) {
      const auto fit = test::fitSine(all.subspan(at, 2'400), kPhoneTone, 48'000);
      if (std::fabs(fit.amplitude - 0.5) < 0.02 && fit.maxResidual < 0.02) ++whole;
    }
    return whole;
  };
  const auto samples = recordMicrophoneUntil([&](const std::vector<float>& samples) {
    return wholeWindows(samples, 0) >= 10 && wholeWindows(samples, 1) >= 10;
  });
  EXPECT_FALSE(samples.empty()) << "the phone's tone was not heard whole for half a second";
}

TEST_F(AppEndToEndTest, DemoModeShowsTheDemoPictureAndThenThePhonesAgain) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_TRUE(waitForStamped(0, 10)) << reader->describe(0);

  // The demo picture is 4:3: it reaches the reader between black bars.
  const std::size_t demoMark = reader->count();
  main->sync([&] { model->toggleDemo(); });
  ASSERT_TRUE(reader->waitFor(
      demoMark, [](const auto& pictures) { return countOf(pictures, Kind::boxed) >= 10; }, kLong))
      << reader->describe(demoMark);
  {
    // Once the demo picture shows, the phone's pictures no longer reach the camera.
    const auto pictures = reader->since(demoMark);
    const std::size_t first = firstOf(pictures, Kind::boxed);
    EXPECT_EQ(
        countOf(std::vector<Picture>(pictures.begin() + std::ptrdiff_t(first), pictures.end()),
                Kind::boxed),
        pictures.size() - first)
        << reader->describe(demoMark);
  }
  main->sync([&] {
    EXPECT_TRUE(model->demoMode());
    EXPECT_TRUE(model->isConnected());
  });

  // Back to the phone: its pictures, whole, from the first one on.
  const std::size_t liveMark = reader->count();
  main->sync([&] { model->toggleDemo(); });
  ASSERT_TRUE(waitForStamped(liveMark, 20)) << reader->describe(liveMark);
  const auto pictures = reader->since(liveMark);
  const std::size_t first = firstOf(pictures, Kind::stamped);
  // Before it, only demo pictures that were on their way; nothing broken between the two.
  EXPECT_EQ(
      countOf(std::vector<Picture>(pictures.begin(), pictures.begin() + std::ptrdiff_t(first)),
              Kind::boxed),
      first)
      << reader->describe(liveMark);
  EXPECT_EQ(countOf(std::vector<Picture>(pictures.begin() + std::ptrdiff_t(first), pictures.end()),
                    Kind::stamped),
            pictures.size() - first)
      << reader->describe(liveMark);
  EXPECT_TRUE(stampsInOrder(pictures));
}

TEST_F(AppEndToEndTest, APhoneThatStallsMidStreamIsReconnectedByTheWatchdog) {
  // The phone's first connection stops in the middle of a frame and stays open.
  ASSERT_NO_FATAL_FAILURE(startAll({"--fault", "stall-mid-frame"}));
  const auto stalled = phone->waitForEvent({{"event", "stalled"}}, kLong);
  ASSERT_TRUE(stalled);
  const auto stalledFrame = (*stalled)["frame"].get<std::uint32_t>();

  // More than 3 s without a frame: the watchdog reconnects, and the second connection streams.
  ASSERT_TRUE(phone->waitForEvent({{"event", "connected"}, {"session", 2}}, kLong))
      << logText(lines);
  EXPECT_EQ(logged(lines, "watchdog: 超过 3 秒无视频帧，主动重连"), 1) << logText(lines);
  ASSERT_TRUE(reader->waitFor(
      0,
      [&](const auto& pictures) {
        return std::count_if(pictures.begin(), pictures.end(), [&](const Picture& p) {
                 return p.stamp && p.stamp->frameNumber > stalledFrame;
               }) >= 10;
      },
      kLong))
      << reader->describe(0);
  EXPECT_TRUE(stampsInOrder(reader->since(0)));
  EXPECT_TRUE(onMainEventually([&] { return model->isConnected(); }));
}

TEST_F(AppEndToEndTest, APasswordPromptAndTheRightPasswordGetThePicturesFlowing) {
  const fs::path secret = temp.path() / "password";
  std::ofstream(secret) << "desk-secret\n";
  ASSERT_NO_FATAL_FAILURE(startAll({"--password-file", secret.string(), "--auth", "manual"}));

  ASSERT_TRUE(onMainEventually([&] { return model->authPromptVisible(); }));
  main->sync([&] {
    EXPECT_EQ(model->authTargetName(), phoneAddress);
    EXPECT_FALSE(model->authErrorMessage());
    model->submitPassword("not-the-secret");
  });
  ASSERT_TRUE(onMainEventually([&] { return model->authErrorMessage().has_value(); }));
  main->sync([&] {
    EXPECT_EQ(model->authErrorMessage(), "Wrong password. Try again.");
    EXPECT_TRUE(model->authPromptVisible());
  });
  EXPECT_EQ(countOf(reader->since(0), Kind::stamped), 0u) << "no picture before the password";

  const std::size_t mark = reader->count();
  main->sync([&] { model->submitPassword("desk-secret"); });
  ASSERT_TRUE(waitForStamped(mark, 10)) << reader->describe(mark);
  EXPECT_TRUE(stampsInOrder(reader->since(mark)));
  main->sync([&] {
    EXPECT_FALSE(model->authPromptVisible());
    EXPECT_FALSE(model->authErrorMessage());
    EXPECT_TRUE(model->isConnected());
  });
  EXPECT_TRUE(phone->waitForEvent({{"type", "cmdAuthResponse"}, {"matched", true}}));
}

TEST_F(AppEndToEndTest, AnExtensionKilledIsStartedAgainByTheAppAndShowsThePhone) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_TRUE(waitForStamped(0, 10)) << reader->describe(0);
  const auto before = onMain([&] { return root->camera()->deviceId(); });
  // Every status of the camera's card from here on (the observer outlives an early return).
  struct Shown {
    std::mutex mutex;
    std::vector<VirtualCameraManager::Status> statuses;
  };
  auto shown = std::make_shared<Shown>();
  main->sync([&] {
    root->camera()->addObserver([shown, camera = std::weak_ptr(root->camera())] {
      auto c = camera.lock();
      if (!c) return;
      std::lock_guard lock(shown->mutex);
      if (shown->statuses.empty() || shown->statuses.back() != c->status()) {
        shown->statuses.push_back(c->status());
      }
    });
  });

  const auto pid = extensionPid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !reader->isConnected(); }, kLong));
  reader.reset();

  // Nothing but the app starts it again; the sink is connected to the new instance. Every
  // instance it starts goes when the test ends, whatever happened.
  std::optional<pid_t> started = pid;
  ASSERT_TRUE(onMainEventually([&] {
    if (auto now = extensionPid(); now && now != started) kill.add(started = now);
    return root->camera()->sinkQueue() != nullptr && root->camera()->deviceId() != before;
  })) << logText(cameraLines);
  const auto again = extensionPid();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pid);
  main->sync([&] {
    EXPECT_FALSE(root->camera()->isRetryTimerRunning());
    EXPECT_EQ(root->camera()->status(), VirtualCameraManager::Status::active());
    EXPECT_TRUE(model->isConnected());
  });
  {
    // While it was gone the card did not call the camera active.
    std::lock_guard lock(shown->mutex);
    ASSERT_GE(shown->statuses.size(), 2u) << logText(cameraLines);
    EXPECT_EQ(shown->statuses.front().kind(), VirtualCameraManager::Status::Kind::activating);
    EXPECT_EQ(shown->statuses.back(), VirtualCameraManager::Status::active());
  }
  ASSERT_NO_FATAL_FAILURE(openReader());
  ASSERT_TRUE(waitForStamped(0, 10)) << reader->describe(0);
  EXPECT_TRUE(stampsInOrder(reader->since(0)));
}

}  // namespace
}  // namespace orvanta

ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
