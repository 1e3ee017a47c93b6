// The consumer self-test on a virtual clock with cameras in memory: its switches, which camera
// it opens, what it counts and the lines it writes.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "media/camera/consumer_self_test.h"
#include "test_support/fake_camera_devices.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/other_user.h"
#include "test_support/paths_under.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using test::FakeCameraDeviceSystem;

// Every byte of the BGRA buffer is `value`, so pictures made with the same value carry the same
// bytes and pictures with different values differ. The report test uses values 0 and 9 to get
// exactly two distinct pictures out of six.
media::SampleBufferPtr picture(std::uint8_t value, int width = 64, int height = 16) {
  auto buffer = media::PixelBuffer::create(width, height);
  std::fill_n(buffer->mutableBaseAddress(), buffer->dataSize(), value);
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = media::VideoFormat::forPixels(width, height, media::kPixelFormatBGRA);
  sample->data = buffer;
  return sample;
}

// A fake camera with UID "UID-<id>" under the given name. The tests read its source stream as id +
// 1, so device 20 delivers on stream 21.
FakeCameraDeviceSystem::Device camera(cmio::ObjectID id, std::string name) {
  auto d = FakeCameraDeviceSystem::camera(id, "UID-" + std::to_string(id));
  d.name = std::move(name);
  return d;
}

// Reports the status as not yet determined, so the self-test must ask for access. Each request is
// counted and answered at once with the fixed `grant_` value, before `requestAccess` returns.
class DeniedAccess final : public CameraAccess {
 public:
  explicit DeniedAccess(bool grant) : grant_(grant) {}
  int authorizationStatus() const override { return kNotDetermined; }
  void requestAccess(std::function<void(bool)> completion) override {
    ++requests;
    completion(grant_);
  }
  int requests = 0;

 private:
  bool grant_;
};

// Runs the self-test on a ManualDispatcher, so time passes only when a test calls `advance` or
// `runUntilIdle`. Log lines are kept under a mutex, and `log()` hands back a copy.
class ConsumerSelfTestTest : public testing::Test {
 protected:
  std::shared_ptr<ConsumerSelfTest> make(std::shared_ptr<CameraAccess> access = nullptr) {
    ConsumerSelfTest::Dependencies deps;
    deps.dispatcher = dispatcher;
    deps.devices = devices;
    deps.access = std::move(access);
    deps.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    return ConsumerSelfTest::make(deps);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  std::shared_ptr<FakeCameraDeviceSystem> devices = std::make_shared<FakeCameraDeviceSystem>();
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The self-test is enabled by a true defaults key or by either flag file owned by the current
// user. A file enables it even when the key is false, and a file owned by another user does not.
TEST_F(ConsumerSelfTestTest, TheSwitchesAreTheDefaultsKeyAndTwoFlagFiles) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> key;
    const char* file;
    bool enabled;
    bool otherUsersFile = false;  // the file belongs to another user
  };
  const Case cases[] = {
      {"nothing", std::nullopt, nullptr, false},
      {"key false", nlohmann::json(false), nullptr, false},
      {"key true", nlohmann::json(true), nullptr, true},
      {"tmp file", std::nullopt, "/tmp/orvanta-consumer-test", true},
      {"shared file", nlohmann::json(false), "/Users/Shared/Orvanta/consumer-test", true},
      {"another user's tmp file", std::nullopt, "/tmp/orvanta-consumer-test", false, true},
      {"another user's shared file", std::nullopt, "/Users/Shared/Orvanta/consumer-test", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need a file owned by someone else are skipped where ownership cannot be handed
    // over.
    if (c.otherUsersFile && !test::canGiveFilesAway()) continue;
    test::TempDir temp;
    Environment env;
    auto defaults = std::make_shared<MemoryDefaults>();
    if (c.key) defaults->set("orvanta.consumerTest", *c.key);
    env.defaults = defaults;
    // Both flag paths resolve inside the temporary folder, so the machine's real /tmp and shared
    // folders are never touched.
    env.paths = test::pathsUnder(temp.path());
    if (c.file) {
      fs::create_directories(env.paths.resolve(c.file).parent_path());
      std::ofstream(env.paths.resolve(c.file)) << "";
      if (c.otherUsersFile) {
        ASSERT_TRUE(test::giveToOtherUser(env.paths.resolve(c.file)));
      }
    }
    EXPECT_EQ(ConsumerSelfTest::isEnabled(env), c.enabled);
  }
}

// The name match ignores case, and the first match in device order wins: device 20 ("ORVANTA
// CAMERA") is opened ahead of device 30. A device without a source stream is left out of the
// visible list.
TEST_F(ConsumerSelfTestTest, OpensTheFirstCameraNamedLikeTheProductAndReportsWhatItSaw) {
  devices->addDevice(camera(10, "FaceTime HD Camera"));
  devices->addDevice(camera(20, "ORVANTA CAMERA"));
  devices->addDevice(camera(30, "Orvanta Camera"));
  auto sinkOnly = camera(40, "Orvanta Sink");
  // Erasing the first stream leaves the device with only its sink stream.
  sinkOnly.streams.erase(sinkOnly.streams.begin());  // no source stream: not a camera
  devices->addDevice(sinkOnly);

  auto selfTest = make();
  selfTest->start();
  const auto readers = devices->readers();
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0]->device, 20u);
  EXPECT_EQ(readers[0]->stream, 21u);
  EXPECT_EQ(selfTest->deviceName(), "ORVANTA CAMERA");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "consumer: 相机授权状态=3（0=未决定 3=已授权）",
                       "consumer: 可见相机 [\"FaceTime HD Camera\", \"ORVANTA CAMERA\", "
                       "\"Orvanta Camera\"]",
                       "consumer: 已开始读取 ORVANTA CAMERA running=true"}));

  // Five identical black pictures and one other: six pictures, two of them distinct.
  for (int i = 0; i < 5; ++i) devices->deliver(21, picture(0));
  devices->deliver(21, picture(9));
  // At 5.9 s the run is still going, with three lines and the reader running. The next 0.1 s ends
  // it: 6 frames / 6.0 s gives 1.0 fps, and values 0 and 9 give 2 distinct pictures.
  dispatcher->advance(dispatch::seconds(5.9));
  EXPECT_EQ(log().size(), 3u);
  EXPECT_TRUE(readers[0]->isRunning());
  dispatcher->advance(dispatch::seconds(0.1));
  EXPECT_EQ(log().back(), "consumer 自测: 6.0 秒 收到 6 帧 (1.0 fps)，其中 2 帧画面不同");
  EXPECT_FALSE(readers[0]->isRunning());
}

// A sample with no image buffer still counts as a frame, but not as a picture: 1 frame / 6 s =
// 0.17, printed as 0.2 fps, with 0 distinct.
TEST_F(ConsumerSelfTestTest, ASampleWithoutAPictureCountsOnlyAsAFrame) {
  devices->addDevice(camera(20, "Orvanta Camera"));
  auto selfTest = make();
  selfTest->start();
  auto empty = std::make_shared<media::SampleBuffer>();
  devices->deliver(21, empty);
  dispatcher->advance(dispatch::seconds(6));
  EXPECT_EQ(log().back(), "consumer 自测: 6.0 秒 收到 1 帧 (0.2 fps)，其中 0 帧画面不同");
}

TEST_F(ConsumerSelfTestTest, WithoutPicturesTheReportReadsZero) {
  devices->addDevice(camera(20, "Orvanta Camera"));
  auto selfTest = make();
  selfTest->start();
  dispatcher->advance(dispatch::seconds(6));
  EXPECT_EQ(log().back(), "consumer 自测: 6.0 秒 收到 0 帧 (0.0 fps)，其中 0 帧画面不同");
}

// Without a product-named camera the run ends after the third line. Ten virtual seconds add
// nothing more, and no reader is ever opened.
TEST_F(ConsumerSelfTestTest, NoVirtualCameraEndsTheTestWithOneLine) {
  devices->addDevice(camera(10, "FaceTime HD Camera"));
  auto selfTest = make();
  selfTest->start();
  dispatcher->advance(dispatch::seconds(10));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "consumer: 相机授权状态=3（0=未决定 3=已授权）",
                       "consumer: 可见相机 [\"FaceTime HD Camera\"]",
                       "consumer: 找不到 Orvanta 虚拟摄像头（第三方软件同样看不到）"}));
  EXPECT_TRUE(devices->readers().empty());
}

// A reader that fails to open ends the run with the raw status number as its third and last line;
// no report follows.
TEST_F(ConsumerSelfTestTest, ACameraThatCannotBeOpenedEndsTheTest) {
  auto d = camera(20, "Orvanta Camera");
  d.readerStatus = cmio::Status::notPermitted;
  devices->addDevice(d);
  auto selfTest = make();
  selfTest->start();
  dispatcher->advance(dispatch::seconds(10));
  EXPECT_EQ(log().back(), "consumer: 打开失败 status=560492391");
  EXPECT_EQ(log().size(), 3u);
}

// Each pass starts with fresh devices and an empty log. Access is requested exactly once, and a
// reader is opened only when the request is granted. The closing six seconds let that pass's run
// finish before the next one starts.
TEST_F(ConsumerSelfTestTest, AccessIsAskedForWhenNotYetGranted) {
  for (bool grant : {false, true}) {
    SCOPED_TRACE(grant);
    devices = std::make_shared<FakeCameraDeviceSystem>();
    devices->addDevice(camera(20, "Orvanta Camera"));
    lines.clear();
    auto access = std::make_shared<DeniedAccess>(grant);
    auto selfTest = make(access);
    selfTest->start();
    dispatcher->runUntilIdle();
    EXPECT_EQ(access->requests, 1);
    const auto l = log();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "consumer: 相机授权状态=0（0=未决定 3=已授权）");
    EXPECT_EQ(l[1], std::string("consumer: 请求相机权限 granted=") + (grant ? "true" : "false"));
    EXPECT_EQ(devices->readers().size(), grant ? 1u : 0u);
    dispatcher->advance(dispatch::seconds(6));
  }
}

}  // namespace
}  // namespace orvanta
