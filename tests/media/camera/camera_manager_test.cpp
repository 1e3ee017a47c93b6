// The virtual camera manager on a virtual clock, with a device system, an extension manager
// and a workspace in memory: connecting and retrying, the black feed, the switch, the health
// check, the feed gates, activation, upgrade and relaunch, and the installation checks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "media/camera/virtual_camera_manager.h"
#include "platform/dispatch_check.h"
#include "platform/environment.h"
#include "support/diag_log.h"
#include "test_support/english_strings.h"
#include "test_support/fake_camera_devices.h"
#include "test_support/fake_system_extensions.h"
#include "test_support/fake_workspace.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/paths_under.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using test::FakeCameraDeviceSystem;
using test::FakeSystemExtensionManager;
using Kind = VirtualCameraManager::Status::Kind;

constexpr const char* kUID = VirtualCameraManager::kDeviceUID;
// The fake device's sink stream gets an id two above the device id: device 100 has sink 102, and
// device 300 later gets sink 302.
constexpr cmio::ObjectID kDevice = 100;
constexpr cmio::ObjectID kSink = kDevice + 2;

// Lets the virtual clock be driven in plain seconds, such as secs(1.9) to stop just short of the
// two-second retry.
dispatch::Duration secs(double s) { return dispatch::seconds(s); }

// Creates the parent folders first, so a test can write deep inside a fresh temp folder. Binary
// mode keeps the bytes exactly as given, which matters because readFile comparisons check the text
// to the byte.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

using test::readFile;

// A decompressor that turns every sample into a small picture and counts what it decoded.
struct DecodeCounter {
  // Guards decoded against concurrent increments. Tests read the count only after runUntilIdle has
  // drained the queued work.
  std::mutex mutex;
  int decoded = 0;
};

// Stands in for a real decoder. Each call bumps the shared count and synchronously reports a 16x16
// picture with status OK and the sample's presentation time, so every sample that reaches the
// decoder yields exactly one picture.
class CountingDecompressor final : public media::VideoDecompressor {
 public:
  explicit CountingDecompressor(std::shared_ptr<DecodeCounter> counter)
      : counter_(std::move(counter)) {}
  // The flags argument is ignored, and the sample's bytes are never inspected.
  int decode(const media::SampleBuffer& sample, std::uint32_t&,
             const OutputHandler& output) override {
    {
      std::lock_guard lock(counter_->mutex);
      ++counter_->decoded;
    }
    output(kStatusOK, 0, media::PixelBuffer::create(16, 16), sample.presentationTime);
    return kStatusOK;
  }

 private:
  // Shared with the fixture, so counts from every decompressor the factory creates add up in one
  // place.
  std::shared_ptr<DecodeCounter> counter_;
};

// Builds a small H.264 sample stamped with the host clock. The key flag picks the payload byte and
// sets dependsOnOthers on non-key samples; the gate tests use this to drop a sample and then feed
// ones that depend on it.
media::SampleBufferPtr compressedSample(bool keyFrame) {
  auto format = std::make_shared<media::VideoFormat>();
  format->codec = media::VideoFormat::Codec::h264;
  format->width = 16;
  format->height = 16;
  format->parameterSets = {{0x67, 1, 2}, {0x68, 3}};
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = format;
  sample->data =
      std::vector<std::uint8_t>{0, 0, 0, 1, keyFrame ? std::uint8_t(0x65) : std::uint8_t(0x41)};
  sample->presentationTime = media::MediaTime::hostNow();
  sample->dependsOnOthers = !keyFrame;
  return sample;
}

// An uncompressed 32x32 BGRA picture for feedPixels. Its width differs from the 1280-wide black
// frames, so the gate test can tell it apart from filler.
media::SampleBufferPtr pictureSample() {
  auto sample = std::make_shared<media::SampleBuffer>();
  auto picture = media::PixelBuffer::create(32, 32);
  sample->format = media::VideoFormat::forPixels(32, 32, media::kPixelFormatBGRA);
  sample->data = picture;
  return sample;
}

// A platform with the Mac's answers, its Applications folder inside the test's folder.
class MacLikePlatform final : public InstallPlatform {
 public:
  explicit MacLikePlatform(fs::path applications) : applications_(std::move(applications)) {}
  // Every bundle maps to the same folder, so whether an app counts as installed depends only on
  // where its bundle sits.
  fs::path applicationsFolder(const Bundle&) const override { return applications_; }
  // A sandboxed platform, so the diagnostics line reads "沙盒=true" under this platform.
  bool isSandboxed() const override { return true; }
  bool hasInstallEntitlement(const Bundle&) const override { return false; }

 private:
  fs::path applications_;
};

// Each TEST_F gets fresh fakes from these member initialisers. make() builds the manager from
// whatever the fields hold at that moment, so a test can swap a field and call make() again to get
// a manager wired to the new fake.
class CameraManagerTest : public testing::Test {
 protected:
  // Installs a process-wide environment with in-memory defaults, paths under the temp folder and
  // English as the preferred language. It then builds the default bundle with build "42", which
  // the upgrade tests compare against the stored build.
  void SetUp() override {
    Environment env;
    env.defaults = std::make_shared<MemoryDefaults>();
    env.paths = test::pathsUnder(temp.path());
    env.preferredLanguages = {"en"};
    paths = env.paths;
    setEnvironment(env);
    makeBundle(temp.path() / "build" / "Orvanta.app", "42");
  }

  // Writes a minimal Info.json holding the identifier and, when given, CFBundleVersion; without a
  // version the manager reports build "0". The empty SystemExtensions folder makes the diagnostics
  // list "扩展目录=[]".
  void makeBundle(const fs::path& root, std::optional<std::string> build) {
    nlohmann::json info = {{"CFBundleIdentifier", "com.velmodine.orvanta"}};
    if (build) info["CFBundleVersion"] = *build;
    writeFile(root / "Contents/Info.json", info.dump());
    fs::create_directories(root / "Contents/Library/SystemExtensions");
    // Replaces the fixture's bundle; only managers made after this call see it.
    bundle = std::make_shared<Bundle>(root);
  }

  // Every call builds a new manager and drops the fixture's reference to the previous one.
  std::shared_ptr<VirtualCameraManager> make() {
    VirtualCameraManager::Dependencies deps;
    deps.dispatcher = dispatcher;
    deps.devices = devices;
    deps.extensions = extensions;
    deps.workspace = workspace;
    deps.defaults = defaults;
    deps.bundle = bundle;
    deps.installPlatform = platform;
    // The lambda captures the counter pointer as it is at make() time. A test that swaps in a new
    // counter must therefore do so before calling make(), as the gate test does.
    deps.decompressorFactory = [counter = counter](const media::VideoFormat&) {
      return std::make_unique<CountingDecompressor>(counter);
    };
    // Log lines may arrive from work on other queues, so they are appended under logMutex, the
    // same lock count() and lastLine() take.
    deps.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      lines.emplace_back(line);
    };
    // Counts termination requests instead of ending the test process, so relaunch tests can check
    // whether the app would quit.
    deps.terminate = [this] { ++terminated; };
    manager = VirtualCameraManager::make(deps);
    return manager;
  }

  // Lines that contain `text`.
  int count(const std::string& text) {
    std::lock_guard lock(logMutex);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Used as the failure message of expectations; it returns an empty string when nothing was
  // logged.
  std::string lastLine() {
    std::lock_guard lock(logMutex);
    return lines.empty() ? "" : lines.back();
  }

  // Adds the camera with the given sink capacity, connects and requires an open sink. The ASSERT
  // only returns from this helper, so the calling test keeps running after a failure here.
  void connectDevice(int sinkCapacity = 3) {
    devices->addDevice(FakeCameraDeviceSystem::camera(kDevice, kUID, sinkCapacity));
    manager->connect();
    ASSERT_TRUE(manager->sinkQueue());
  }

  // Empties the fake sink queue and returns what was in it, in order. A stream without a queue
  // yields an empty list.
  std::vector<media::SampleBufferPtr> drainSink(cmio::ObjectID stream = kSink) {
    std::vector<media::SampleBufferPtr> out;
    if (auto q = devices->sinkQueue(stream)) {
      while (auto s = q->dequeue()) out.push_back(s);
    }
    return out;
  }

  test::TempDir temp;
  Paths paths;
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  std::shared_ptr<FakeCameraDeviceSystem> devices = std::make_shared<FakeCameraDeviceSystem>();
  std::shared_ptr<FakeSystemExtensionManager> extensions =
      std::make_shared<FakeSystemExtensionManager>();
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<Bundle> bundle;
  // The default platform counts the app as installed where it runs (checked in the Linux test
  // below); tests needing an Applications folder swap in MacLikePlatform before make().
  std::shared_ptr<InstallPlatform> platform = std::make_shared<LinuxInstallPlatform>();
  std::shared_ptr<DecodeCounter> counter = std::make_shared<DecodeCounter>();
  std::mutex logMutex;
  std::vector<std::string> lines;
  // Number of calls to the manager's terminate hook.
  int terminated = 0;
  std::shared_ptr<VirtualCameraManager> manager;
};

// --- connecting and retrying

TEST_F(CameraManagerTest, MissingDeviceRetriesEveryTwoSecondsAndTheCountStopsAtSixty) {
  // With no device, the first connect fails at once, logs one line, counts one retry and starts
  // the timer.
  make();
  manager->connect();
  EXPECT_EQ(count("connect: 找不到 Orvanta 虚拟摄像头设备（CMIO 可见设备数=0 沙盒=false）"), 1);
  EXPECT_EQ(manager->connectRetries(), 1);
  EXPECT_TRUE(manager->isRetryTimerRunning());
  EXPECT_EQ(devices->listings(), 1);

  // At 1.9 s nothing has happened yet; the extra 0.1 s reaches the 2 s tick and its second lookup.
  dispatcher->advance(secs(1.9));
  EXPECT_EQ(devices->listings(), 1);
  dispatcher->advance(secs(0.1));
  EXPECT_EQ(devices->listings(), 2);
  EXPECT_EQ(manager->connectRetries(), 2);

  // 59 more attempts bring the count to 60; the attempts after that no longer raise it.
  dispatcher->advance(secs(2.0 * 62));
  // The initial lookup, the one at 2 s and 62 more make 64 lookups, while the retry count has
  // stopped at 60.
  EXPECT_EQ(devices->listings(), 64);
  EXPECT_EQ(manager->connectRetries(), 60);
  EXPECT_TRUE(manager->isRetryTimerRunning());
  EXPECT_EQ(dispatcher->pending(), 1u);  // one timer, not one per failure

  // The device shows up: the next tick connects and the timer stops.
  devices->addDevice(FakeCameraDeviceSystem::camera(kDevice, kUID));
  // The next tick after the device appears connects, clears the retry count and stops the timer.
  dispatcher->advance(secs(2.0));
  EXPECT_EQ(manager->deviceId(), kDevice);
  EXPECT_EQ(manager->sinkStreamId(), kSink);
  EXPECT_EQ(manager->status().kind(), Kind::active);
  EXPECT_EQ(manager->connectRetries(), 0);
  EXPECT_FALSE(manager->isRetryTimerRunning());
  EXPECT_EQ(count("connect: 成功 device=#100 sink=#102 容量=3"), 1);
  // With the timer stopped, ten more seconds bring no further lookups.
  const int listings = devices->listings();
  dispatcher->advance(secs(10));
  EXPECT_EQ(devices->listings(), listings);
  // Connecting starts exactly one stream, on the device and its sink.
  ASSERT_EQ(devices->started().size(), 1u);
  EXPECT_EQ(devices->started()[0], std::make_pair(kDevice, kSink));
}

// Four 1280x720 BGRA buffers are made on the first connection; the same pointers come back after a
// reset and reconnect.
TEST_F(CameraManagerTest, BlackBuffersAreMadeOnceAndReusedByLaterConnections) {
  make();
  connectDevice();
  const auto buffers = manager->blackBuffers();
  ASSERT_EQ(buffers.size(), 4u);
  for (const auto& b : buffers) {
    EXPECT_EQ(b->width(), 1280);
    EXPECT_EQ(b->height(), 720);
    EXPECT_EQ(b->pixelFormat(), media::kPixelFormatBGRA);
    // Opaque black, so that they can reach the camera's readers as they are.
    bool opaqueBlack = true;
    for (int y = 0; y < b->height(); ++y) {
      // Rows are stepped by bytesPerRow rather than width*4, because rows may carry padding past
      // the last pixel.
      const std::uint8_t* p = b->baseAddress() + std::size_t(y) * b->bytesPerRow();
      for (int x = 0; x < b->width(); ++x, p += 4) {
        opaqueBlack = opaqueBlack && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      }
    }
    EXPECT_TRUE(opaqueBlack);
  }
  // Compared by pointer, so equality here means the buffers were kept, not rebuilt.
  manager->resetSink("test");
  manager->connect();
  ASSERT_TRUE(manager->sinkQueue());
  EXPECT_EQ(manager->blackBuffers(), buffers);
}

// One way connect can fail: the fake setup that causes it and the log text expected for it.
struct ConnectFailure {
  const char* name;
  std::function<void(FakeCameraDeviceSystem&)> setUp;
  const char* logged;
};

TEST_F(CameraManagerTest, FailedConnectionsAreLoggedAndRetried) {
  const ConnectFailure cases[] = {
      {"other device only",
       [](FakeCameraDeviceSystem& d) { d.addDevice(FakeCameraDeviceSystem::camera(7, "OTHER")); },
       "CMIO 可见设备数=1 沙盒=false"},
      {"identifier unreadable",
       [](FakeCameraDeviceSystem& d) {
         // The uid is cleared after creation so the device has no readable identifier at all.
         auto dev = FakeCameraDeviceSystem::camera(7, "");
         dev.uid.reset();
         d.addDevice(dev);
       },
       "CMIO 可见设备数=1"},
      {"one stream",
       [](FakeCameraDeviceSystem& d) {
         auto dev = FakeCameraDeviceSystem::camera(kDevice, kUID);
         // A device with a single stream has no sink stream to open.
         dev.streams.resize(1);
         d.addDevice(dev);
       },
       "connect: 设备 #100 流数量=1，扩展可能未就绪"},
      {"queue refused",
       [](FakeCameraDeviceSystem& d) {
         auto dev = FakeCameraDeviceSystem::camera(kDevice, kUID);
         dev.copyStatus = cmio::Status::timedOut;
         d.addDevice(dev);
       },
       "connect: CMIOStreamCopyBufferQueue 失败 result=1953066341"},
      {"start refused",
       [](FakeCameraDeviceSystem& d) {
         auto dev = FakeCameraDeviceSystem::camera(kDevice, kUID);
         dev.startStatus = cmio::Status::notPermitted;
         d.addDevice(dev);
       },
       "connect: CMIODeviceStartStream 失败 result=560492391"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so lookups, timers and log lines from one case cannot leak into
    // the next. Lines are cleared before make() so the counts start at zero.
    devices = std::make_shared<FakeCameraDeviceSystem>();
    dispatcher = std::make_shared<dispatch::ManualDispatcher>();
    lines.clear();
    c.setUp(*devices);
    make();
    manager->connect();
    EXPECT_EQ(count(c.logged), 1) << lastLine();
    EXPECT_FALSE(manager->deviceId());
    EXPECT_FALSE(manager->sinkQueue());
    // A failed connect leaves the status idle and counts one retry.
    EXPECT_EQ(manager->status().kind(), Kind::idle);
    EXPECT_EQ(manager->connectRetries(), 1);
    // Still failing two seconds later: retried, not connected.
    dispatcher->advance(secs(2));
    // The retry two seconds later fails the same way and logs the same line a second time.
    EXPECT_EQ(count(c.logged), 2);
    EXPECT_FALSE(manager->sinkQueue());
    // Black buffers are made only by a successful connect.
    EXPECT_TRUE(manager->blackBuffers().empty());
  }
}

// Resetting with nothing open neither logs nor stops a stream.
TEST_F(CameraManagerTest, ResetSinkOfAManagerThatNeverConnectedDoesNothing) {
  make();
  manager->resetSink("nothing");
  EXPECT_EQ(count("resetSink"), 0);
  EXPECT_TRUE(devices->stopped().empty());
}

// --- black feed and the switch

TEST_F(CameraManagerTest, BlackFramesFlowAtFifteenPerSecondInBufferOrderOneTwoThreeZero) {
  make();
  // Capacity 64 so that a full second of black frames fits without drops.
  connectDevice(/*sinkCapacity=*/64);
  dispatcher->runUntilIdle();
  EXPECT_TRUE(drainSink().empty());  // a phone or demo source is active by default

  // Turning the source off starts the black feed at once.
  manager->setSourceActive(false);
  EXPECT_TRUE(manager->isBlackFeedRunning());
  dispatcher->runUntilIdle();  // the first tick comes at once
  dispatcher->advance(secs(1.0));
  const auto frames = drainSink();
  // Ticks at 0, 1/15, …, 15/15 s make 16 frames in one second.
  ASSERT_EQ(frames.size(), 16u);  // at 0, 1/15, ..., 15/15 s
  const auto& buffers = manager->blackBuffers();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The first frame uses buffer 1, so the rotation runs 1, 2, 3, 0. Each frame carries a
    // duration of 1/30 s even though frames are sent every 1/15 s.
    EXPECT_EQ(frames[i]->imageBuffer(), buffers[(i + 1) % 4]) << i;
    EXPECT_EQ(frames[i]->duration, media::MediaTime::make(1, 30));
  }
  // Stamped with the host clock in the order they were made.
  EXPECT_LE(frames.front()->presentationTime.value, frames.back()->presentationTime.value);

  // A phone picture again: the black frames stop; the rotation goes on where it stopped.
  manager->setSourceActive(true);
  EXPECT_FALSE(manager->isBlackFeedRunning());
  dispatcher->advance(secs(1.0));
  EXPECT_TRUE(drainSink().empty());
  manager->setSourceActive(false);
  dispatcher->runUntilIdle();
  const auto more = drainSink();
  // Frame 15 used buffer (15+1)%4 = 0, so the first frame after the pause uses buffer 1.
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->imageBuffer(), buffers[1]);  // 16 frames ended on index 0
}

// A sink that holds 3 frames: of the 16 ticks in one second, 3 are enqueued and 13 are counted as
// dropped under "队列满=13" rather than waited on.
TEST_F(CameraManagerTest, AFullSinkDropsBlackFramesInsteadOfWaiting) {
  make();
  connectDevice(/*sinkCapacity=*/3);
  manager->setSourceActive(false);
  dispatcher->runUntilIdle();
  dispatcher->advance(secs(1.0));
  EXPECT_EQ(devices->sinkQueue(kSink)->count(), 3);
  EXPECT_NE(manager->decoder()->statisticsLine().find("队列满=13"), std::string::npos)
      << manager->decoder()->statisticsLine();
}

// Inputs of the black-feed switch and whether the feed should be running.
struct SwitchCase {
  const char* name;
  bool connected;
  bool enabled;
  bool sourceActive;
  bool blackFeed;
};

// The black feed runs only with an open sink and the picture hidden, either by the switch or by no
// active source. Without a sink it never runs.
TEST_F(CameraManagerTest, TheBlackFeedRunsExactlyWhileASinkIsOpenAndNothingMayBeShown) {
  const SwitchCase cases[] = {
      {"connected, on, source", true, true, true, false},
      {"connected, off, source", true, false, true, true},
      {"connected, on, no source", true, true, false, true},
      {"connected, off, no source", true, false, false, true},
      {"no sink, off", false, false, true, false},
      {"no sink, no source", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices = std::make_shared<FakeCameraDeviceSystem>();
    dispatcher = std::make_shared<dispatch::ManualDispatcher>();
    defaults = std::make_shared<MemoryDefaults>();
    make();
    if (c.connected) connectDevice(64);
    manager->setStreamEnabled(c.enabled);
    manager->setSourceActive(c.sourceActive);
    EXPECT_EQ(manager->isBlackFeedRunning(), c.blackFeed);
    // Only a change is stored, so with fresh defaults turning the switch on leaves the key absent
    // (read as null), while turning it off stores false.
    EXPECT_EQ(defaults->value(VirtualCameraManager::kStreamEnabledKey).value_or(nullptr),
              c.enabled ? nlohmann::json(nullptr) : nlohmann::json(false));
    dispatcher->runUntilIdle();
    dispatcher->advance(secs(0.5));
    // Ticks at 0 and 1/15 through 7/15 s fall within 0.5 s (8/15 is past it), giving 8 frames.
    EXPECT_EQ(drainSink().size(), c.blackFeed ? 8u : 0u);
    // Back to a shown picture: no black feed in any case.
    manager->setStreamEnabled(true);
    manager->setSourceActive(true);
    EXPECT_FALSE(manager->isBlackFeedRunning());
  }
}

TEST_F(CameraManagerTest, TheSwitchIsStoredOnlyWhenItChanges) {
  make();
  int notified = 0;
  manager->addObserver([&] { ++notified; });
  manager->setStreamEnabled(true);  // unchanged
  // Setting the value it already has neither writes the key nor notifies observers.
  EXPECT_FALSE(defaults->value(VirtualCameraManager::kStreamEnabledKey));
  EXPECT_EQ(notified, 0);
  manager->setStreamEnabled(false);
  EXPECT_EQ(defaults->value(VirtualCameraManager::kStreamEnabledKey), nlohmann::json(false));
  EXPECT_EQ(notified, 1);
  manager->setStreamEnabled(true);
  EXPECT_EQ(defaults->value(VirtualCameraManager::kStreamEnabledKey), nlohmann::json(true));
  EXPECT_EQ(notified, 2);
  // A new manager reads it back.
  manager->setStreamEnabled(false);
  make();
  EXPECT_FALSE(manager->streamEnabled());
}

TEST_F(CameraManagerTest, AStoredSwitchCountsOnlyWhenItIsABoolean) {
  // Only a stored JSON false turns the switch off. Absence, true, 0, strings and null all leave it
  // on.
  const std::pair<std::optional<nlohmann::json>, bool> cases[] = {
      {std::nullopt, true},
      {nlohmann::json(true), true},
      {nlohmann::json(false), false},
      {nlohmann::json(0), true},
      {nlohmann::json("false"), true},
      {nlohmann::json("no"), true},
      {nlohmann::json(nullptr), true},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored ? stored->dump() : "absent");
    defaults = std::make_shared<MemoryDefaults>();
    if (stored) defaults->set(VirtualCameraManager::kStreamEnabledKey, *stored);
    make();
    EXPECT_EQ(manager->streamEnabled(), expected);
  }
}

// --- feeding

struct GateCase {
  // Inputs of the feed gate and whether fed samples should reach the sink.
  const char* name;
  bool connected;
  bool enabled;
  bool sourceActive;
  bool passes;
};

TEST_F(CameraManagerTest, PicturesReachTheSinkOnlyWhileConnectedSwitchedOnAndASourceIsActive) {
  const GateCase cases[] = {
      {"open", true, true, true, true},
      {"switched off", true, false, true, false},
      {"no source", true, true, false, false},
      {"no sink", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices = std::make_shared<FakeCameraDeviceSystem>();
    dispatcher = std::make_shared<dispatch::ManualDispatcher>();
    defaults = std::make_shared<MemoryDefaults>();
    // Replaced before make(), because the decompressor factory captures the counter pointer at
    // that moment.
    counter = std::make_shared<DecodeCounter>();
    make();
    if (c.connected) connectDevice(64);
    manager->setStreamEnabled(c.enabled);
    manager->setSourceActive(c.sourceActive);
    // Empties the sink of anything produced before the samples are fed.
    if (c.connected) drainSink();
    auto picture = pictureSample();
    manager->feedEncoded(compressedSample(true));
    manager->feedPixels(picture);
    // Only what was fed; black frames are not made in this run.
    dispatcher->runUntilIdle();
    const auto frames = drainSink();
    std::size_t fed = 0;
    for (const auto& f : frames) {
      // Skips 1280-wide black frames, so only the decoded 16x16 picture and the 32x32 fed picture
      // are counted.
      if (f->imageBuffer() && f->imageBuffer()->width() != 1280) ++fed;
    }
    EXPECT_EQ(counter->decoded, c.passes ? 1 : 0);
    // Two frames get through an open gate: the decoder's output and the passed-through picture.
    EXPECT_EQ(fed, c.passes ? 2u : 0u);
    if (c.passes) {
      // The raw picture is queued after the decoded one and keeps its own image buffer.
      EXPECT_EQ(frames.back()->imageBuffer(), picture->imageBuffer());
    }
  }
}

// Once a sample is dropped, dependent samples are refused until a key frame arrives. The key frame
// and the sample after it are then decoded again.
TEST_F(CameraManagerTest, AfterADroppedSampleDependentSamplesWaitForTheNextKeyFrame) {
  make();
  connectDevice(64);
  manager->feedEncoded(compressedSample(true));
  manager->feedEncoded(compressedSample(false));
  dispatcher->runUntilIdle();
  EXPECT_EQ(counter->decoded, 2);

  manager->setStreamEnabled(false);
  manager->feedEncoded(compressedSample(false));  // dropped by the switch
  manager->setStreamEnabled(true);
  manager->feedEncoded(compressedSample(false));  // depends on the dropped one
  manager->feedEncoded(compressedSample(false));
  dispatcher->runUntilIdle();
  // Both dependent samples after the drop were refused, so the count is still 2.
  EXPECT_EQ(counter->decoded, 2);
  manager->feedEncoded(compressedSample(true));  // a key frame opens the gate again
  manager->feedEncoded(compressedSample(false));
  dispatcher->runUntilIdle();
  EXPECT_EQ(counter->decoded, 4);
}

// A phone faster than the decoder: at most kMaxPendingSamples samples wait for the decode
// queue, so the health check, which reads the statistics through that queue, waits for a few
// pictures at most, and its line shows the samples dropped at the door as "积压丢".
TEST_F(CameraManagerTest, ADecoderThatFallsBehindKeepsAFewSamplesAndTheHealthCheckShowsTheRest) {
  make();
  connectDevice(64);
  dispatcher->runUntilIdle();
  // The most samples allowed to wait for the decode queue.
  constexpr std::size_t kBound = VideoDecoder::kMaxPendingSamples;
  constexpr std::size_t kSamples = 600;  // 20 seconds at 30 fps, a key frame every 2 seconds
  // All 600 samples are fed before any queued work runs; every 60th is a key frame, starting with
  // the first.
  for (std::size_t i = 0; i < kSamples; ++i) manager->feedEncoded(compressedSample(i % 60 == 0));
  EXPECT_EQ(dispatcher->pending(), kBound) << "what a wait on the decode queue waits behind";
  manager->healthCheck();
  // 600 fed minus kBound queued are reported as dropped at the door.
  EXPECT_EQ(count(fmt::format("队列满=0 积压丢={} ", kSamples - kBound)), 1) << lastLine();
  dispatcher->runUntilIdle();
  EXPECT_EQ(counter->decoded, int(kBound));

  // Its predecessor was dropped, so this dependent sample is refused. It is also counted under
  // "积压丢", making the total 600 - kBound + 1.
  manager->feedEncoded(compressedSample(false));  // depends on a dropped sample
  dispatcher->runUntilIdle();
  EXPECT_EQ(counter->decoded, int(kBound));
  manager->feedEncoded(compressedSample(true));
  manager->feedEncoded(compressedSample(false));
  dispatcher->runUntilIdle();
  EXPECT_EQ(counter->decoded, int(kBound) + 2);
  manager->healthCheck();
  EXPECT_EQ(count(fmt::format("收帧={} ", kBound + 2)), 1) << lastLine();
  EXPECT_EQ(count(fmt::format("积压丢={} ", kSamples - kBound + 1)), 1) << lastLine();
}

// --- health check

TEST_F(CameraManagerTest, HealthCheckNoticesAVanishedDeviceAndTriesToConnectAtOnce) {
  // Once the device is gone, one health check stops the stale stream, resets the sink, shows
  // activating and tries to connect at once. That attempt fails and starts the retry timer.
  make();
  connectDevice();
  devices->removeDevice(kDevice);
  const int listings = devices->listings();
  manager->healthCheck();
  EXPECT_EQ(count("resetSink: 虚拟摄像头设备已消失（扩展重启/卸载）"), 1);
  // Gone is not active: the card shows the camera on its way back.
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::activating());
  ASSERT_EQ(devices->stopped().size(), 1u);
  EXPECT_EQ(devices->stopped()[0], std::make_pair(kDevice, kSink));
  EXPECT_FALSE(manager->sinkQueue());
  // Two lookups: the check's own, then the connect it triggers.
  EXPECT_EQ(devices->listings(), listings + 2);  // the check's lookup, then connect's
  EXPECT_EQ(count("connect: 找不到"), 1);
  EXPECT_TRUE(manager->isRetryTimerRunning());

  // While the retry timer runs, the check leaves connecting to it.
  manager->healthCheck();
  EXPECT_EQ(devices->listings(), listings + 2);
  // A restarted extension's device (a new id) is taken by the next retry.
  devices->addDevice(FakeCameraDeviceSystem::camera(200, kUID));
  // The retry two seconds later picks up the device under its new id and returns to active.
  dispatcher->advance(secs(2));
  EXPECT_EQ(manager->deviceId(), 200u);
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active());
}

// A device under a new id with the same UID is reconnected within the same check, without a retry
// timer.
TEST_F(CameraManagerTest, HealthCheckReconnectsWhenTheDeviceWasReplaced) {
  make();
  connectDevice();
  devices->removeDevice(kDevice);
  devices->addDevice(FakeCameraDeviceSystem::camera(300, kUID));
  manager->healthCheck();
  EXPECT_EQ(count("resetSink: 虚拟摄像头设备 ID 变化 100 -> 300"), 1);
  EXPECT_EQ(manager->deviceId(), 300u);
  EXPECT_EQ(manager->sinkStreamId(), 302u);
  EXPECT_FALSE(manager->isRetryTimerRunning());
}

TEST_F(CameraManagerTest, HealthCheckOfAHealthySinkLogsTheDecoderStatistics) {
  make();
  connectDevice();
  manager->healthCheck();
  // A healthy sink logs the device and zeroed counters, since nothing has been fed.
  EXPECT_EQ(count("sink 健康 device=#100 队列=ok 收帧=0 解码出图=0 入队=0"), 1) << lastLine();
}

// With no sink and no timer running, the check itself connects.
TEST_F(CameraManagerTest, HealthCheckWithoutASinkAndWithoutATimerConnects) {
  make();
  devices->addDevice(FakeCameraDeviceSystem::camera(kDevice, kUID));
  manager->healthCheck();
  EXPECT_EQ(manager->deviceId(), kDevice);
}

TEST_F(CameraManagerTest, HealthCheckCopiesTheExtensionLogNextToDiagLog) {
  make();
  // The extension's log is read from the app group container and copied into a shared folder
  // resolved under the test's paths.
  const fs::path extLog = appGroupContainer(paths) / "ext.log";
  const fs::path copy = paths.resolve("/Users/Shared/Orvanta") / "ext.log";

  // An empty source leaves no copy at all.
  writeFile(extLog, "");  // an empty log is not copied
  manager->healthCheck();
  dispatcher->runUntilIdle();
  EXPECT_FALSE(fs::exists(copy));

  writeFile(extLog, "[2024-01-01 00:00:00 +0000] device init: Orvanta Camera\n");
  manager->healthCheck();
  dispatcher->runUntilIdle();
  EXPECT_EQ(readFile(copy), readFile(extLog));

  writeFile(extLog, "newer\n");  // replaced on every check
  manager->healthCheck();
  dispatcher->runUntilIdle();
  EXPECT_EQ(readFile(copy), "newer\n");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(copy.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(CameraManagerTest, TheExtensionLogIsCopiedOffTheMainQueueOneCopyAtATime) {
  make();
  const fs::path extLog = appGroupContainer(paths) / "ext.log";
  const fs::path copy = paths.resolve("/Users/Shared/Orvanta") / "ext.log";
  writeFile(extLog, "first\n");
  // The disk may keep a replacing write waiting: the main queue only hands the copy over.
  manager->healthCheck();
  EXPECT_FALSE(fs::exists(copy));
  // A check while the copy is still waiting adds none.
  const std::size_t waiting = dispatcher->pending();
  manager->healthCheck();
  EXPECT_EQ(dispatcher->pending(), waiting);
  dispatcher->runUntilIdle();
  EXPECT_EQ(readFile(copy), "first\n");
  writeFile(extLog, "second\n");
  manager->healthCheck();
  dispatcher->runUntilIdle();
  EXPECT_EQ(readFile(copy), "second\n");
}

// --- activation

TEST_F(CameraManagerTest, OneActivationRequestAtATimeUntilItFinishesOrFails) {
  make();
  int notified = 0;
  manager->addObserver([&] { ++notified; });
  // The second call finds a request in flight and submits nothing.
  manager->activate("virtualCameraControl");
  manager->activate("virtualCameraControl");
  ASSERT_EQ(extensions->requests().size(), 1u);
  const auto request = extensions->last();
  EXPECT_EQ(request->identifier(), "com.velmodine.orvanta.cameraextension");
  // Request callbacks are delivered on the main queue, which is why the test drives them with
  // runUntilIdle.
  EXPECT_EQ(request->queue(), dispatcher->mainQueue());
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::activating());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(count("activate() 提交请求（来自 virtualCameraControl）：App="), 1);

  // Waiting for the user's approval keeps the status at activating and still blocks new requests.
  FakeSystemExtensionManager::needApproval(request);
  dispatcher->runUntilIdle();
  EXPECT_EQ(manager->status().kind(), Kind::activating);
  EXPECT_EQ(count("requestNeedsUserApproval: 等待用户在系统设置里允许"), 1);
  manager->activate("again");
  EXPECT_EQ(extensions->requests().size(), 1u);

  // When asked to replace an existing extension, the manager answers replace.
  EXPECT_EQ(FakeSystemExtensionManager::askReplace(request, {}, {}),
            sysext::ReplacementAction::replace);

  sysext::RequestError error;
  error.code = sysext::RequestError::Code::timedOut;
  // The system's own words: a key without a table entry shows as itself.
  error.text = {"did not start", {}};
  error.detail = "detail text";
  FakeSystemExtensionManager::fail(request, error);
  dispatcher->runUntilIdle();
  // A failure ends the in-flight request and shows the system's text. The activated build is
  // stored only on success, so the key stays absent.
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::failed("did not start"));
  EXPECT_FALSE(manager->requestInFlight());
  EXPECT_EQ(count("didFail: " + error.description("did not start")), 1);
  EXPECT_FALSE(defaults->value(VirtualCameraManager::kActivatedBuildKey));

  // After a failure a new request may be submitted.
  manager->activate("virtualCameraControl");
  EXPECT_EQ(extensions->requests().size(), 2u);
}

// --- an extension the system starts again

sysext::RequestError stopError(std::string text, std::optional<pid_t> pid) {
  sysext::RequestError error;
  error.code = sysext::RequestError::Code::launchFailed;
  error.text = {std::move(text), {}};
  error.pid = pid;
  return error;
}

TEST_F(CameraManagerTest, AnExtensionThatStopsShowsActivatingUntilItsDeviceIsBack) {
  make();
  connectDevice();
  ASSERT_EQ(manager->status(), VirtualCameraManager::Status::active());
  devices->removeDevice(kDevice);
  // The first consecutive failure (count 1) shows activating, not failed, drops the sink and
  // leaves the retry timer running.
  extensions->stopped(VirtualCameraManager::kExtensionIdentifier, stopError("process 77 ended", 77),
                      1, secs(1));
  dispatcher->runUntilIdle();
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::activating());
  EXPECT_FALSE(manager->sinkQueue());
  EXPECT_EQ(count("resetSink: 扩展进程已结束"), 1);
  EXPECT_EQ(count("扩展已停止（连续失败 1 次）"), 1);
  EXPECT_TRUE(manager->isRetryTimerRunning());

  // Back under a new id: connected at once, without waiting for the retry.
  devices->addDevice(FakeCameraDeviceSystem::camera(200, kUID));
  // A restart notice connects at once, before the retry timer fires, and stops the timer.
  extensions->restarted(VirtualCameraManager::kExtensionIdentifier);
  dispatcher->runUntilIdle();
  EXPECT_EQ(manager->deviceId(), 200u);
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active());
  EXPECT_FALSE(manager->isRetryTimerRunning());
}

TEST_F(CameraManagerTest, RestartsThatKeepFailingShowWhyAndTheExtensionsOwnReasonWhenItGaveOne) {
  // English strings, so the status message can be compared word for word.
  test::useEnglishStrings(temp.path());
  make();
  connectDevice();
  devices->removeDevice(kDevice);
  extensions->stopped(VirtualCameraManager::kExtensionIdentifier, stopError("ended", 77), 1,
                      secs(1));
  dispatcher->runUntilIdle();
  ASSERT_EQ(manager->status(), VirtualCameraManager::Status::activating());

  // The extension wrote down why it stopped; a line of another process does not count.
  writeFile(appGroupContainer(paths) / "ext.log",
            "[2026-01-01 00:00:00 +0000] stop (pid 78): Failed to add device: registry broken\n"
            "[2026-01-01 00:00:01 +0000] stop (pid 79): Failed to add device: socket path too "
            "long (130 bytes, at most 107): /run/x\n"
            "[2026-01-01 00:00:02 +0000] device init: Orvanta Camera\n");
  struct Case {
    std::optional<pid_t> pid;
    const char* shown;
  };
  // A pid with a matching log line shows that line's text after "Failed to add device: ". A pid
  // without one, or no pid at all, falls back to the system's text.
  const Case cases[] = {
      {79, "socket path too long (130 bytes, at most 107): /run/x"},
      {80, "process 80 ended before its device appeared"},
      {std::nullopt, "process ended before its device appeared"},
  };
  // Failure counts 2, 3 and 4 follow the first one; each of them shows failed.
  int failures = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    extensions->stopped(
        VirtualCameraManager::kExtensionIdentifier,
        stopError(c.pid ? fmt::format("process {} ended before its device appeared", *c.pid)
                        : "process ended before its device appeared",
                  c.pid),
        failures++, secs(2));
    dispatcher->runUntilIdle();
    EXPECT_EQ(manager->status().kind(), Kind::failed);
    EXPECT_NE(manager->status().message().find(c.shown), std::string::npos)
        << manager->status().message();
  }

  // A failed activation request shows the extension's reason the same way.
  manager->activate("virtualCameraControl");
  // Pid 78 matches the "registry broken" line, so the failed request's message uses it.
  FakeSystemExtensionManager::fail(extensions->last(), stopError("ended at once", 78));
  dispatcher->runUntilIdle();
  EXPECT_EQ(manager->status().message(),
            "The system extension could not be started: Failed to add device: registry broken");
}

// Even after a failed request, a restart notice with the device present connects and shows active.
TEST_F(CameraManagerTest, AFailedActivationThatTheSystemBringsUpLaterConnects) {
  make();
  manager->activate("start()");
  sysext::RequestError error;
  error.code = sysext::RequestError::Code::timedOut;
  error.text = {"did not start in time", {}};
  FakeSystemExtensionManager::fail(extensions->last(), error);
  dispatcher->runUntilIdle();
  ASSERT_EQ(manager->status(), VirtualCameraManager::Status::failed("did not start in time"));

  devices->addDevice(FakeCameraDeviceSystem::camera(kDevice, kUID));
  extensions->restarted(VirtualCameraManager::kExtensionIdentifier);
  dispatcher->runUntilIdle();
  EXPECT_TRUE(manager->sinkQueue());
  EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active());
}

TEST_F(CameraManagerTest, AFinishedActivationStoresTheBuildAndConnectsTheNewInstance) {
  // Both results count as finished, so they are handled the same way.
  for (auto result :
       {sysext::RequestResult::completed, sysext::RequestResult::willCompleteAfterReboot}) {
    SCOPED_TRACE(int(result));
    devices = std::make_shared<FakeCameraDeviceSystem>();
    defaults = std::make_shared<MemoryDefaults>();
    lines.clear();
    make();
    connectDevice();
    manager->activate("start()");
    // The new instance publishes its device under a new id.
    devices->removeDevice(kDevice);
    devices->addDevice(FakeCameraDeviceSystem::camera(500, kUID));
    FakeSystemExtensionManager::finish(extensions->last(), result);
    dispatcher->runUntilIdle();
    EXPECT_EQ(manager->status(), VirtualCameraManager::Status::active());
    EXPECT_FALSE(manager->requestInFlight());
    // A finished activation stores the app's build, "42", as the activated build.
    EXPECT_EQ(defaults->stringValue(VirtualCameraManager::kActivatedBuildKey), "42");
    EXPECT_EQ(count("resetSink: 扩展激活完成，重连新实例"), 1);
    EXPECT_EQ(manager->deviceId(), 500u);
    EXPECT_EQ(lastLine(), "didFinish: 激活成功（finished）");
    // This was a plain activation, not an upgrade, so no upgrade finish time is recorded.
    EXPECT_EQ(manager->upgradeFinishedAt(), 0.0);  // not an upgrade
  }
}

TEST_F(CameraManagerTest, AnAppWithoutABuildNumberStoresAndComparesZero) {
  makeBundle(temp.path() / "nobuild" / "Orvanta.app", std::nullopt);
  make();
  // With no CFBundleVersion the build reads as "0", and "0" is stored and compared like any other
  // build.
  EXPECT_EQ(manager->appBuild(), "0");
  manager->activate("start()");
  FakeSystemExtensionManager::finish(extensions->last());
  dispatcher->runUntilIdle();
  EXPECT_EQ(defaults->stringValue(VirtualCameraManager::kActivatedBuildKey), "0");
  // And compares it: the same "0" later asks for no upgrade.
  connectDevice();
  // Six seconds of connected sink passes the upgrade wait, yet the stored "0" equals the app's
  // build, so no request is made.
  dispatcher->advance(secs(6));
  manager->healthCheck();
  EXPECT_EQ(extensions->requests().size(), 1u);
  EXPECT_FALSE(manager->upgradeRequested());
}

// --- upgrade

struct UpgradeCase {
  const char* name;
  std::optional<nlohmann::json> stored;
  bool upgrades;
};

TEST_F(CameraManagerTest, TheUpgradeCheckActivatesOnceAndOnlyAfterFiveSecondsOfAConnectedSink) {
  // Any stored value other than the string "42" (absent, older, or a number) triggers an upgrade.
  const UpgradeCase cases[] = {
      {"same build", nlohmann::json("42"), false},
      {"nothing stored", std::nullopt, true},
      {"older build", nlohmann::json("41"), true},
      {"not a string", nlohmann::json(42), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices = std::make_shared<FakeCameraDeviceSystem>();
    dispatcher = std::make_shared<dispatch::ManualDispatcher>();
    extensions = std::make_shared<FakeSystemExtensionManager>();
    defaults = std::make_shared<MemoryDefaults>();
    lines.clear();
    if (c.stored) defaults->set(VirtualCameraManager::kActivatedBuildKey, *c.stored);
    make();
    connectDevice();
    // Right after connecting the sink has been open for less than five seconds, so this call does
    // nothing.
    manager->upgradeExtensionIfNeeded();  // right after connecting, as at start-up
    for (int i = 1; i <= 2; ++i) {        // checks at 2 and 4 seconds
      dispatcher->advance(secs(2));
      manager->healthCheck();
    }
    // At exactly 5 s the wait is not yet over; it must be strictly more than 5 s.
    dispatcher->advance(secs(1));
    manager->healthCheck();  // 5 seconds: not more than 5
    EXPECT_TRUE(extensions->requests().empty());
    dispatcher->advance(secs(1));
    manager->healthCheck();  // 6 seconds
    EXPECT_EQ(extensions->requests().size(), c.upgrades ? 1u : 0u);
    EXPECT_EQ(manager->upgradeRequested(), c.upgrades);
    if (c.upgrades) {
      EXPECT_EQ(count("activate() 提交请求（来自 upgradeExtensionIfNeeded()）"), 1);
      // The log names the stored build only when it is a string; otherwise it shows "未知".
      const std::string before =
          c.stored && c.stored->is_string() ? c.stored->get<std::string>() : std::string("未知");
      EXPECT_EQ(count("扩展需要更新：上次激活构建=" + before + " 当前=42"), 1);
      // A failed upgrade is not tried again in this run.
      sysext::RequestError error;
      error.text = {"no", {}};
      FakeSystemExtensionManager::fail(extensions->last(), error);
      dispatcher->runUntilIdle();
    }
    for (int i = 0; i < 5; ++i) {
      dispatcher->advance(secs(2));
      manager->healthCheck();
    }
    EXPECT_EQ(extensions->requests().size(), c.upgrades ? 1u : 0u);
  }
}

// The upgrade waits for an open sink and for no request in flight.
TEST_F(CameraManagerTest, TheUpgradeCheckWaitsWhileARequestIsInFlightOrNoSinkIsOpen) {
  make();
  manager->activate("start()");
  dispatcher->advance(secs(10));
  manager->upgradeExtensionIfNeeded();  // no sink
  connectDevice();
  dispatcher->advance(secs(10));
  manager->upgradeExtensionIfNeeded();  // a request in flight
  EXPECT_EQ(extensions->requests().size(), 1u);
  EXPECT_FALSE(manager->upgradeRequested());
}

TEST_F(CameraManagerTest, AStalledUpgradeRelaunchesTheAppOnceTheNewInstanceStarted) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started);
    devices = std::make_shared<FakeCameraDeviceSystem>();
    dispatcher = std::make_shared<dispatch::ManualDispatcher>();
    extensions = std::make_shared<FakeSystemExtensionManager>();
    workspace = std::make_shared<test::FakeWorkspace>();
    defaults = std::make_shared<MemoryDefaults>();
    terminated = 0;
    lines.clear();
    make();
    connectDevice();
    // With no activated build stored, the upgrade request goes out at the 6 s check.
    dispatcher->advance(secs(6));
    manager->healthCheck();
    ASSERT_EQ(extensions->requests().size(), 1u);
    // The upgraded extension's device never comes back.
    devices->removeDevice(kDevice);
    FakeSystemExtensionManager::finish(extensions->last());
    dispatcher->runUntilIdle();
    const double finishedAt = manager->upgradeFinishedAt();
    EXPECT_GT(finishedAt, 0);
    EXPECT_FALSE(manager->sinkQueue());

    for (int i = 0; i < 2; ++i) {  // 2 and 4 seconds after: not yet
      dispatcher->advance(secs(2));
      manager->healthCheck();
    }
    // Exactly 5 s after the finish nothing happens; 5.5 s triggers the relaunch.
    dispatcher->advance(secs(1));
    manager->healthCheck();  // exactly 5 seconds: not more than 5
    EXPECT_TRUE(workspace->appOpens().empty());
    dispatcher->advance(secs(0.5));
    manager->healthCheck();
    ASSERT_EQ(workspace->appOpens().size(), 1u);
    EXPECT_EQ(count("扩展已更新但拿不到新设备，重启 App"), 1);
    const auto open = workspace->appOpens()[0];
    EXPECT_EQ(open.bundle, bundle->root());
    // The relaunch asks for a new application instance of the same bundle.
    EXPECT_TRUE(open.configuration.createsNewApplicationInstance);
    // The finish time is cleared, so later checks do not relaunch again.
    EXPECT_EQ(manager->upgradeFinishedAt(), 0.0);
    dispatcher->runUntilIdle();
    // Terminating waits for the open to complete, and happens only if the new instance actually
    // started.
    EXPECT_EQ(terminated, 0);  // not before the new instance runs

    workspace->completeAppOpen(started);
    dispatcher->runUntilIdle();
    EXPECT_EQ(terminated, started ? 1 : 0);
    EXPECT_EQ(count("重启 App 失败"), started ? 0 : 1);
    // After a relaunch attempt, further checks open nothing more.
    manager->healthCheck();
    EXPECT_EQ(workspace->appOpens().size(), 1u);
  }
}

TEST_F(CameraManagerTest, RelaunchWithoutAFinishedUpgradeDoesNothing) {
  make();
  manager->relaunchAfterStalledUpgrade();
  EXPECT_TRUE(workspace->appOpens().empty());
  EXPECT_EQ(count("重启 App"), 0);
}

// --- installation checks

TEST_F(CameraManagerTest, TheLinuxPlatformCountsTheAppAsInstalledWhereItRuns) {
  make();
  EXPECT_TRUE(manager->isInApplications());
  EXPECT_TRUE(manager->hasInstallEntitlement());
  manager->installToApplications();  // nothing to copy: it opens the app directory it runs from
  EXPECT_EQ(workspace->opened(),
            std::vector<std::string>{(temp.path() / "build" / "Orvanta.app").string()});
  EXPECT_FALSE(manager->copyMessage());
}

// With the Mac-like platform, an app already in the folder opens the installed copy, and one
// running elsewhere replaces that copy.
TEST_F(CameraManagerTest, CopyIntoTheApplicationsFolder) {
  const fs::path applications = temp.path() / "Applications";
  platform = std::make_shared<MacLikePlatform>(applications);

  // Running from another app in the folder: no copy, the installed app is opened.
  makeBundle(applications / "Other.app", "42");
  make();
  EXPECT_TRUE(manager->isInApplications());
  manager->installToApplications();
  EXPECT_FALSE(fs::exists(applications / "Orvanta.app"));
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{(applications / "Orvanta.app").string()});

  // Running from the build folder: an older installed copy is replaced.
  workspace = std::make_shared<test::FakeWorkspace>();
  makeBundle(temp.path() / "build" / "Orvanta.app", "42");
  writeFile(temp.path() / "build/Orvanta.app/Contents/MacOS/Orvanta", "new program");
  // The whole installed app is replaced, not merged, so stale.txt disappears.
  writeFile(applications / "Orvanta.app/Contents/MacOS/Orvanta", "old program");
  writeFile(applications / "Orvanta.app/Contents/Resources/stale.txt", "stale");
  make();
  EXPECT_FALSE(manager->isInApplications());
  manager->installToApplications();
  EXPECT_EQ(readFile(applications / "Orvanta.app/Contents/MacOS/Orvanta"), "new program");
  EXPECT_FALSE(fs::exists(applications / "Orvanta.app/Contents/Resources/stale.txt"));
  EXPECT_EQ(workspace->opened(), std::vector<std::string>{(applications / "Orvanta.app").string()});
  EXPECT_FALSE(manager->copyMessage());

  // A folder that cannot be written: the error shows and nothing is opened.
  workspace = std::make_shared<test::FakeWorkspace>();
  // A file where the Applications folder should be makes the copy fail. The error is kept in
  // copyMessage, observers are told once, and nothing is opened.
  writeFile(temp.path() / "blocked", "a file, not a folder");
  platform = std::make_shared<MacLikePlatform>(temp.path() / "blocked");
  make();
  int notified = 0;
  manager->addObserver([&] { ++notified; });
  manager->installToApplications();
  ASSERT_TRUE(manager->copyMessage());
  EXPECT_FALSE(manager->copyMessage()->empty());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(workspace->opened().empty());
}

TEST_F(CameraManagerTest, TheAppReachedThroughALinkOrDotsIsNotCopiedOverItself) {
  // The installed app itself, named another way: the copy would first remove the app it runs
  // from and then have nothing to copy.
  const fs::path applications = temp.path() / "Applications";
  platform = std::make_shared<MacLikePlatform>(applications);
  fs::create_directories(applications);
  // The link makes a second spelling of the Applications folder.
  fs::create_directory_symlink(applications, temp.path() / "link");
  for (const fs::path& root : {temp.path() / "link" / "Orvanta.app",
                               applications / ".." / "Applications" / "Orvanta.app"}) {
    SCOPED_TRACE(root.string());
    workspace = std::make_shared<test::FakeWorkspace>();
    makeBundle(root, "42");
    writeFile(root / "Contents/MacOS/Orvanta", "the program");
    make();
    EXPECT_TRUE(manager->isInApplications());
    manager->installToApplications();
    // The program survives, so the app was recognised as already installed and not copied over
    // itself.
    EXPECT_EQ(readFile(applications / "Orvanta.app/Contents/MacOS/Orvanta"), "the program");
    EXPECT_EQ(workspace->opened(),
              std::vector<std::string>{(applications / "Orvanta.app").string()});
    EXPECT_FALSE(manager->copyMessage());
  }
}

// --- queue confinement

TEST_F(CameraManagerTest, WorkOffTheMainQueueStopsWhereQueueChecksAreBuiltIn) {
  // The queue checks are a compile-time option; without them these calls would not abort.
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  // Threadsafe death tests re-run the test in a child process, which is needed when the dispatcher
  // may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make();
  // The decode queue is where a stray call would most likely come from (the black-feed timer).
  const auto& decodeQueue = manager->decoder()->queue();
  const std::pair<std::string, std::function<void(VirtualCameraManager&)>> operations[] = {
      {"connect", [](VirtualCameraManager& m) { m.connect(); }},
      {"healthCheck", [](VirtualCameraManager& m) { m.healthCheck(); }},
      {"feedEncoded", [](VirtualCameraManager& m) { m.feedEncoded(compressedSample(true)); }},
      {"setStreamEnabled", [](VirtualCameraManager& m) { m.setStreamEnabled(false); }},
      {"resetSink", [](VirtualCameraManager& m) { m.resetSink("test"); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    // Each call must abort with a message naming the method and the main queue.
    EXPECT_DEATH(
        {
          decodeQueue->async([&] { operation.second(*manager); });
          dispatcher->runUntilIdle();
        },
        "VirtualCameraManager::" + operation.first + ".* must run on queue \"main\"");
  }
}

TEST_F(CameraManagerTest, InstallationDiagnosis) {
  make();
  const std::string root = bundle->root().string();
  // With no extension inside the bundle, the list is empty, no id is read and nothing matches.
  EXPECT_EQ(manager->installDiagnostics(),
            "App=" + root +
                " 沙盒=false 在/Applications=true AppID=com.velmodine.orvanta 扩展目录=[] "
                "扩展ID=(无) 匹配=false builtInPlugIns=" +
                root + "/Contents/PlugIns");

  const fs::path extensions = bundle->contents() / "Library/SystemExtensions";
  // An extension folder whose Info.json carries the expected identifier gives a match.
  writeFile(extensions / "com.velmodine.orvanta.cameraextension.systemextension/Contents/Info.json",
            R"({"CFBundleIdentifier": "com.velmodine.orvanta.cameraextension"})");
  EXPECT_NE(manager->installDiagnostics().find(
                " 扩展目录=[\"com.velmodine.orvanta.cameraextension.systemextension\"] "
                "扩展ID=com.velmodine.orvanta.cameraextension 匹配=true "),
            std::string::npos)
      << manager->installDiagnostics();

  // The first name decides; an unreadable description gives "?".
  fs::create_directories(extensions / "a.systemextension");
  EXPECT_NE(manager->installDiagnostics().find(
                "扩展目录=[\"a.systemextension\", "
                "\"com.velmodine.orvanta.cameraextension.systemextension\"] 扩展ID=? 匹配=false"),
            std::string::npos)
      << manager->installDiagnostics();

  // The Mac-like platform reports sandboxed, and a bundle in the build folder is not in
  // Applications.
  platform = std::make_shared<MacLikePlatform>(temp.path() / "Applications");
  make();
  EXPECT_NE(manager->installDiagnostics().find(" 沙盒=true 在/Applications=false "),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta
