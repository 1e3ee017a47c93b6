// The whole road against the real camera extension program, in a temporary camera registry:
// the manager activates the extension through the platform's extension manager (which installs
// and starts it), connects its sink, and a reader of the camera sees the phone's decoded
// pictures, or black exactly while no picture source is active. A killed extension is noticed
// by the health check and a restarted one is connected again; the consumer self-test reads the
// camera the way a video program does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "media/camera/consumer_self_test.h"
#include "media/camera/virtual_camera_manager.h"
#include "media/video/h264_annexb_parser.h"
#include "platform/sysext/local_system_extension_manager.h"
#include "platform/thread_dispatcher.h"
#include "support/diag_log.h"
#include "test_support/camera_extension_process.h"
#include "test_support/english_strings.h"
#include "test_support/eventually.h"
#include "test_support/fake_workspace.h"
#include "test_support/h264_fixture.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a reader of the camera's source stream received: per picture its centre pixel's blue
// byte, a pixel of the left bar, and whether it was black as the camera sends it (every pixel
// 0, 0, 0 and opaque).
class Reader {
 public:
  struct Picture {
    int centre = -1;
    int left = -1;
    bool black = false;
  };

  explicit Reader(const fs::path& registry) : system_(registry) {}

  bool open() {
    for (auto id : system_.deviceIDs()) {
      if (system_.deviceUID(id) != test::kCameraDeviceUID) continue;
      auto streams = system_.streamIDs(id);
      if (streams.size() != 2) return false;
      reader_ = system_.openReader(id, streams[0], 0, [this](media::SampleBufferPtr s) {
        auto b = s->imageBuffer();
        if (!b) return;
        Picture p;
        const auto* data = b->baseAddress();
        p.centre =
            data[b->bytesPerRow() * std::size_t(b->height() / 2) + 4 * std::size_t(b->width() / 2)];
        p.left = data[b->bytesPerRow() * std::size_t(b->height() / 2) + 4 * 8];
        p.black = true;
        for (int y = 0; y < b->height() && p.black; ++y) {
          const std::uint8_t* row = data + std::size_t(y) * b->bytesPerRow();
          for (int x = 0; x < b->width() && p.black; ++x) {
            const std::uint8_t* px = row + 4 * std::size_t(x);
            p.black = px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 255;
          }
        }
        std::lock_guard lock(mutex_);
        pictures_.push_back(p);
        cv_.notify_all();
      });
      return reader_ != nullptr;
    }
    return false;
  }

  // Waits until `done` holds for the pictures received since `from`.
  bool waitFor(std::size_t from, const std::function<bool(const std::vector<Picture>&)>& done,
               std::chrono::milliseconds limit = test::kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return done(std::vector<Picture>(
          pictures_.begin() + std::ptrdiff_t(std::min(from, pictures_.size())), pictures_.end()));
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  // The pictures since `from` as letters, for failure messages: B black, P anything else.
  std::string describe(std::size_t from) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = from; i < pictures_.size(); ++i) text += pictures_[i].black ? 'B' : 'P';
    return text;
  }
  void stop() {
    if (reader_) reader_->stop();
  }

 private:
  cmio::DeviceSystem system_;
  std::shared_ptr<cmio::StreamReader> reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Picture> pictures_;
};

class CameraExtensionE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    test::useEnglishStrings(temp.path());
    paths = test::pathsUnder(temp.path());
    fs::create_directories(registry);
    make(registry);
  }

  // The extension manager over `registryFolder` (pauses before restarts shortened), and the
  // camera manager over both. The extension comes from `app`, with `environment` added to its.
  void make(const fs::path& registryFolder, const fs::path& app = test::buildDir() / "Orvanta.app",
            const std::vector<std::string>& environment = {}) {
    auto options = sysext::LocalSystemExtensionManager::Options();
    options.dispatcher = dispatcher;
    options.appBundle = app;
    options.installFolder = paths.data / "orvanta/SystemExtensions";
    options.registry = registryFolder;
    options.launcher = std::make_shared<sysext::DetachedProcessLauncher>(options.installFolder);
    options.environment = test::extensionEnvironment(registryFolder, paths.data);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.restartDelay = dispatch::seconds(0.2);
    extensions = sysext::LocalSystemExtensionManager::make(options);

    VirtualCameraManager::Dependencies deps;
    deps.dispatcher = dispatcher;
    deps.devices = std::make_shared<CmioCameraDeviceSystem>(registryFolder);
    deps.extensions = extensions;
    deps.workspace = std::make_shared<test::FakeWorkspace>();
    deps.defaults = std::make_shared<MemoryDefaults>();
    deps.bundle = std::make_shared<Bundle>(test::buildDir() / "Orvanta.app");
    deps.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      lines.emplace_back(line);
    };
    main->sync([&] {
      manager = VirtualCameraManager::make(deps);
      // Every status the window would have shown.
      manager->addObserver([this] {
        std::lock_guard lock(logMutex);
        if (statuses.empty() || statuses.back() != manager->status()) {
          statuses.push_back(manager->status());
        }
      });
    });
  }

  std::vector<VirtualCameraManager::Status> statusesSoFar() {
    std::lock_guard lock(logMutex);
    return statuses;
  }
  std::string logText() {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }

  void TearDown() override {
    main->sync([&] { manager.reset(); });
  }

  int logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // Activates the extension through the manager and waits until the sink is connected.
  void activateAndConnect() {
    main->sync([&] { manager->activate("test"); });
    const bool connected = test::eventually(
        [&] {
          bool ok = false;
          main->sync([&] { ok = manager->sinkQueue() != nullptr && !manager->requestInFlight(); });
          return ok;
        },
        2 * test::kPatience);  // installs and starts the extension
    kill.add(extensionPid());
    ASSERT_TRUE(connected) << [&] {
      std::lock_guard lock(logMutex);
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return all;
    }();
    main->sync([&] { EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active()); });
  }

  std::optional<pid_t> extensionPid() {
    return test::readPidFile(paths.data / "orvanta/SystemExtensions" /
                             (std::string(test::kCameraExtensionID) + ".pid"));
  }

  fs::path installedProgram() {
    return paths.data / "orvanta/SystemExtensions" /
           (std::string(test::kCameraExtensionID) + ".systemextension") / "Contents/MacOS" /
           test::kCameraExtensionID;
  }

  test::TempDir temp;
  Paths paths;
  fs::path registry = temp.path() / "cmio";
  std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  dispatch::QueuePtr main = dispatcher->mainQueue();
  std::shared_ptr<sysext::LocalSystemExtensionManager> extensions;
  std::shared_ptr<VirtualCameraManager> manager;
  std::mutex logMutex;
  std::vector<std::string> lines;
  std::vector<VirtualCameraManager::Status> statuses;
  test::KillOnExit kill;
};

TEST_F(CameraExtensionE2ETest, PhonePicturesReachAReaderAndBlackWhileNoSourceIsActive) {
  ASSERT_NO_FATAL_FAILURE(activateAndConnect());
  EXPECT_EQ(logged("didFinish: 激活成功（finished）"), 1);
  Reader reader(registry);
  ASSERT_TRUE(reader.open());

  // A 4:3 phone picture of one grey level: pillarboxed into the 1280x720 format.
  const std::uint8_t level = 200;
  auto stream = test::encodeGreyFrames(320, 240, std::vector<std::uint8_t>(40, level));
  ASSERT_TRUE(stream);
  H264AnnexBParser parser;
  parser.setParameterSets(stream->configPayload());
  const std::size_t before = reader.count();
  for (const auto& unit : stream->accessUnits) {
    auto sample = parser.sampleBuffer(unit.annexB, unit.keyFrame);
    main->sync([&] { manager->feedEncoded(sample); });
    std::this_thread::sleep_for(10ms);
  }
  const int expected = test::expectedGreyValue(level);
  EXPECT_TRUE(reader.waitFor(before, [&](const auto& pictures) {
    return std::any_of(pictures.begin(), pictures.end(), [&](const Reader::Picture& p) {
      return std::abs(p.centre - expected) <= 4 && p.left == 0;
    });
  }));

  // No picture source: the app's black frames reach the reader.
  main->sync([&] { manager->setSourceActive(false); });
  const std::size_t off = reader.count();
  EXPECT_TRUE(reader.waitFor(off, [](const auto& pictures) {
    return std::count_if(pictures.begin(), pictures.end(),
                         [](const Reader::Picture& p) { return p.black; }) >= 5;
  }));
  // A source again: pictures are the phone's, not black.
  main->sync([&] { manager->setSourceActive(true); });
  std::this_thread::sleep_for(200ms);
  const std::size_t on = reader.count();
  // A slow reader may still be working through black frames sent before the source came back,
  // and it may skip pictures while it lags; the stream is fed again until five of the phone's
  // pictures have arrived. Once they arrive, no black one follows them.
  auto phoneOnly = [](const std::vector<Reader::Picture>& pictures) {
    auto isBlack = [](const Reader::Picture& p) { return p.black; };
    auto first = std::find_if_not(pictures.begin(), pictures.end(), isBlack);
    return std::distance(first, pictures.end()) >= 5 &&
           std::none_of(first, pictures.end(), isBlack);
  };
  bool phonePictures = false;
  for (int round = 0; round < 20 && !phonePictures; ++round) {
    for (const auto& unit : stream->accessUnits) {  // starts with a key frame
      auto sample = parser.sampleBuffer(unit.annexB, unit.keyFrame);
      main->sync([&] { manager->feedEncoded(sample); });
      std::this_thread::sleep_for(10ms);
    }
    phonePictures = reader.waitFor(on, phoneOnly, 500ms);
  }
  EXPECT_TRUE(phonePictures) << reader.describe(on);
  reader.stop();

  // The health check copies the extension's log next to diag.log.
  main->sync([&] { manager->healthCheck(); });
  EXPECT_EQ(logged("sink 健康 device=#"), 1);
  const fs::path copy = CameraLog::diagLogURL().parent_path() / "ext.log";
  std::string text;
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream in(copy);
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text.find("device init: Orvanta Camera") != std::string::npos;
  })) << copy
      << ":\n"
      << text;
}

TEST_F(CameraExtensionE2ETest, AKilledExtensionIsStartedAgainAndItsCameraComesBack) {
  ASSERT_NO_FATAL_FAILURE(activateAndConnect());
  std::optional<cmio::ObjectID> before;
  main->sync([&] { before = manager->deviceId(); });
  const auto pid = extensionPid();
  ASSERT_TRUE(pid);
  const std::size_t seen = statusesSoFar().size();
  ::kill(*pid, SIGKILL);

  // Nobody but the app starts it again; the sink is connected to the new instance. Every
  // instance it starts goes when the test ends, whatever happened.
  std::optional<pid_t> started = pid;
  ASSERT_TRUE(test::eventually([&] {
    if (auto now = extensionPid(); now && now != started) kill.add(started = now);
    bool ok = false;
    main->sync([&] { ok = manager->deviceId() && manager->deviceId() != before; });
    return ok;
  })) << logText();
  const auto again = extensionPid();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pid);
  EXPECT_EQ(test::deviceServer(registry), *again);
  main->sync([&] {
    EXPECT_TRUE(manager->sinkQueue());
    EXPECT_FALSE(manager->isRetryTimerRunning());
    EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active());
  });
  // While it was gone the window did not call the camera active.
  const auto shown = statusesSoFar();
  ASSERT_GE(shown.size(), seen + 2) << logText();
  EXPECT_EQ(shown[seen], VirtualCameraManager::Status::activating());
  EXPECT_EQ(shown.back(), VirtualCameraManager::Status::active());
  EXPECT_EQ(logged("扩展已重新启动"), 1) << logText();

  // It is fed: with no source the reader sees the app's black frames.
  main->sync([&] { manager->setSourceActive(false); });
  Reader reader(registry);
  ASSERT_TRUE(reader.open());
  EXPECT_TRUE(reader.waitFor(0, [](const auto& pictures) {
    return std::count_if(pictures.begin(), pictures.end(),
                         [](const Reader::Picture& p) { return p.black; }) >= 3;
  }));
  reader.stop();
}

// An extension that cannot come up: the card says why, in the words of whoever knows it.
TEST_F(CameraExtensionE2ETest, AnExtensionThatCannotStartShowsWhyInTheFailedStatus) {
  struct Case {
    const char* name;
    fs::path registry;
    std::function<void(const fs::path&)> prepare;
    std::string message;
  };
  const Case cases[] = {
      // Found by the app before it starts anything.
      {"socket path too long", temp.path() / std::string(120, 'r'), [](const fs::path&) {},
       "The system extension could not be started: socket path too long ("},
      // Found by the extension, which writes it into its log before it stops.
      {"registry is a file", temp.path() / "registry-file",
       [](const fs::path& file) { std::ofstream(file) << "not a folder"; },
       "The system extension could not be started: Failed to add device: registry folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.registry);
    main->sync([&] { manager.reset(); });
    make(c.registry);
    main->sync([&] { manager->activate("test"); });
    VirtualCameraManager::Status status = VirtualCameraManager::Status::idle();
    EXPECT_TRUE(test::eventually([&] {
      main->sync([&] { status = manager->status(); });
      return status.kind() == VirtualCameraManager::Status::Kind::failed;
    })) << logText();
    kill.add(extensionPid());
    EXPECT_EQ(status.message().rfind(c.message, 0), 0u) << status.message();
  }
}

// An extension that crashes as soon as its device is up (here at the manager's own look at it)
// comes up for a moment at every restart: once restarts keep failing the card says why, as it
// does for a start that fails, instead of showing it activating and active by turns.
TEST_F(CameraExtensionE2ETest, AnExtensionThatCrashesOnceUpShowsWhyInTheFailedStatus) {
  const fs::path behaviour = temp.path() / "behaviour";
  std::ofstream(behaviour) << "crash\n";
  main->sync([&] { manager.reset(); });
  make(
      registry,
      test::makeAppWithExtension(temp.path() / "crashing", "1", test::kCameraDeviceUID,
                                 test::buildDir() / "tests/platform/orvanta_test_sysext_extension"),
      {"ORVANTA_TEST_BEHAVIOUR=" + behaviour.string()});
  main->sync([&] { manager->activate("test"); });
  // Its device was up, yet the stop after that is counted as one more failure in a row.
  const auto stopAfterUp = [&]() -> std::optional<int> {
    std::lock_guard lock(logMutex);
    const std::regex stop("扩展已停止（连续失败 ([0-9]+) 次）");
    bool up = false;
    for (const auto& line : lines) {
      std::smatch match;
      if (line.find("扩展已重新启动") != std::string::npos) {
        up = true;
      } else if (up && std::regex_search(line, match, stop)) {
        return std::stoi(match[1]);
      }
    }
    return std::nullopt;
  };
  // And the card says why.
  const auto failed = [&] {
    for (const auto& shown : statusesSoFar()) {
      if (shown.kind() == VirtualCameraManager::Status::Kind::failed) return shown;
    }
    return VirtualCameraManager::Status::idle();
  };
  EXPECT_TRUE(test::eventually([&] {
    return stopAfterUp().has_value() &&
           failed().kind() == VirtualCameraManager::Status::Kind::failed;
  })) << logText();
  kill.add(extensionPid());
  EXPECT_GE(stopAfterUp().value_or(0), 2) << logText();
  const auto status = failed();
  const auto shown = statusesSoFar();
  EXPECT_EQ(status.message().rfind("The system extension could not be started: process ", 0), 0u)
      << status.message();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], VirtualCameraManager::Status::activating());
}

TEST_F(CameraExtensionE2ETest, TheConsumerSelfTestReadsTheCamera) {
  ASSERT_NO_FATAL_FAILURE(activateAndConnect());
  main->sync([&] { manager->setSourceActive(false); });  // black frames only

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> report;
  ConsumerSelfTest::Dependencies deps;
  deps.dispatcher = dispatcher;
  deps.devices = std::make_shared<CmioCameraDeviceSystem>(registry);
  deps.duration = 2.0;
  deps.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    report.emplace_back(line);
    cv.notify_all();
  };
  auto selfTest = ConsumerSelfTest::make(deps);
  main->sync([&] { selfTest->start(); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, test::kPatience, [&] {
    return !report.empty() && report.back().rfind("consumer 自测: ", 0) == 0;
  })) << (report.empty() ? "" : report.back());
  EXPECT_EQ(report[1], "consumer: 可见相机 [\"Orvanta Camera\"]");
  EXPECT_EQ(report[2], "consumer: 已开始读取 Orvanta Camera running=true");
  std::smatch m;
  const std::string last = report.back();
  ASSERT_TRUE(std::regex_match(
      last, m,
      std::regex(
          R"(consumer 自测: (\d+\.\d) 秒 收到 (\d+) 帧 \((\d+\.\d) fps\)，其中 (\d+) 帧画面不同)")))
      << last;
  // Black frames go out at 15 a second, but how many a reader gets in its 2 seconds depends on
  // the machine's load: more than one, all of them the same black picture.
  EXPECT_GE(std::stoi(m[2]), 2) << last;
  EXPECT_EQ(m[4], "1") << last;
  lock.unlock();
  main->sync([&] { selfTest.reset(); });
}

}  // namespace
}  // namespace orvanta
