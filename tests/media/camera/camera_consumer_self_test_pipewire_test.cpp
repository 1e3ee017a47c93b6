// The consumer self-test against the real camera extension program, on a private PipeWire stack
// that this binary starts once: where PipeWire runs, the self-test reads the node Linux programs
// open ("orvanta-camera"), and reports that it finds no camera when the extension could not
// publish that node, even though our own transport serves the camera; where PipeWire does not
// run, it reads our own transport.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "media/camera/consumer_self_test.h"
#include "platform/cmio/registry.h"
#include "platform/pipewire/pipewire_camera_nodes.h"
#include "platform/thread_dispatcher.h"
#include "test_support/camera_extension_test.h"
#include "test_support/eventually.h"
#include "test_support/pipewire_stack_test.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::stack;

constexpr const char* kNodeName = "orvanta-camera";

class ConsumerSelfTestOnPipeWire : public test::CameraExtensionTest<test::InProcessPipeWireTest> {
 protected:
  void SetUp() override {
    CameraExtensionTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(registry());
    fs::create_directories(dir.path() / "no-pipewire");
  }

  void TearDown() override {
    extension.reset();
    CameraExtensionTest::TearDown();
    // Whatever happened, the stack serves the next test.
    if (!stack().ok()) stack().restart();
  }

  // The real extension in the test's registry; `onPipeWire`: whether it can reach the stack
  // (else it finds no daemon, and the camera is only on our own transport).
  void startExtension(bool onPipeWire) {
    const std::string none = (dir.path() / "no-pipewire").string();
    env = environment(onPipeWire ? stack().environment()
                                 : std::vector<std::string>{"XDG_RUNTIME_DIR=" + none,
                                                            "PIPEWIRE_RUNTIME_DIR=" + none});
    extension = CameraExtensionTest::startExtension();
    // Our transport serves the camera.
    ASSERT_TRUE(extension && serving());
  }

  // Whether PipeWire lists the extension's node now.
  static bool nodeListed() {
    const auto nodes = pipewire::makePipeWireCameraNodes()->list();
    return nodes && std::any_of(nodes->begin(), nodes->end(),
                                [](const pipewire::CameraNode& n) { return n.name == kNodeName; });
  }

  // Runs a self-test of `seconds` and gives its lines once it has ended: with its report, or
  // with the line that ended it early. `withNodes`: it is given the desktop's PipeWire cameras;
  // `transport`: the registry it finds our own transport's cameras in.
  std::vector<std::string> runSelfTest(bool withNodes, double seconds = 3.0,
                                       std::optional<fs::path> transport = std::nullopt) {
    auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    ConsumerSelfTest::Dependencies deps;
    deps.dispatcher = dispatcher;
    deps.devices = std::make_shared<CmioCameraDeviceSystem>(transport.value_or(registry()));
    if (withNodes) deps.cameraNodes = pipewire::makePipeWireCameraNodes();
    deps.duration = seconds;
    deps.log = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      cv.notify_all();
    };
    auto selfTest = ConsumerSelfTest::make(deps);
    dispatcher->mainQueue()->sync([&] { selfTest->start(); });
    {
      std::unique_lock lock(mutex);
      const bool ended = cv.wait_for(lock, 2 * test::kPatience, [&] {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.rfind("consumer 自测: ", 0) == 0 || l.rfind("consumer: 找不到", 0) == 0 ||
                 l.rfind("consumer: 打开失败", 0) == 0;
        });
      });
      EXPECT_TRUE(ended) << (lines.empty() ? "" : lines.back());
    }
    dispatcher->mainQueue()->sync([&] { selfTest.reset(); });
    std::lock_guard lock(mutex);
    return lines;
  }

  struct Report {
    int frames = -1;
    int distinct = -1;
  };
  static std::optional<Report> reportOf(const std::vector<std::string>& lines) {
    static const std::regex pattern(
        R"(consumer 自测: \d+\.\d 秒 收到 (\d+) 帧 \(\d+\.\d fps\)，其中 (\d+) 帧画面不同)");
    for (const auto& line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, pattern)) return Report{std::stoi(m[1]), std::stoi(m[2])};
    }
    return std::nullopt;
  }
  static int count(const std::vector<std::string>& lines, const std::string& text) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }

  // The self-test saw the camera, read it, and reported its pictures. No picture source feeds
  // the extension: its black pictures, as many as a busy machine lets through.
  static void expectBlackPicturesRead(const std::vector<std::string>& lines) {
    EXPECT_EQ(count(lines, "consumer: 可见相机 [\"Orvanta Camera\"]"), 1) << joined(lines);
    EXPECT_EQ(count(lines, "consumer: 已开始读取 Orvanta Camera running=true"), 1) << joined(lines);
    const auto report = reportOf(lines);
    ASSERT_TRUE(report) << joined(lines);
    EXPECT_GE(report->frames, 2) << joined(lines);
    EXPECT_EQ(report->distinct, 1) << joined(lines);
  }

  std::unique_ptr<test::ChildProcess> extension;
};

TEST_F(ConsumerSelfTestOnPipeWire, ReadsThePublishedNodeAsProgramsDo) {
  ASSERT_NO_FATAL_FAILURE(startExtension(true));
  ASSERT_TRUE(test::eventually(&nodeListed, test::kPatience)) << stack().output();

  // Our transport is out of its sight: what it reads comes through PipeWire.
  fs::create_directories(dir.path() / "empty-registry");
  const auto lines = runSelfTest(true, 3.0, dir.path() / "empty-registry");
  expectBlackPicturesRead(lines);
}

TEST_F(ConsumerSelfTestOnPipeWire, ANodeThatIsMissingFailsTheTestThoughOurTransportWorks) {
  ASSERT_NO_FATAL_FAILURE(startExtension(false));
  std::this_thread::sleep_for(1s);  // time enough to have published, had it reached PipeWire
  ASSERT_FALSE(nodeListed());

  const auto lines = runSelfTest(true);
  EXPECT_EQ(count(lines, "consumer: 找不到 Orvanta 虚拟摄像头（第三方软件同样看不到）"), 1)
      << joined(lines);
  EXPECT_EQ(count(lines, "consumer: 已开始读取"), 0) << joined(lines);
  EXPECT_FALSE(reportOf(lines)) << joined(lines);

  // Our transport alone would have called it a success.
  const auto transportOnly = runSelfTest(false, 1.0);
  EXPECT_EQ(count(transportOnly, "consumer: 已开始读取 Orvanta Camera running=true"), 1)
      << joined(transportOnly);
}

TEST_F(ConsumerSelfTestOnPipeWire, WithoutPipeWireItReadsOurTransport) {
  stack().kill();
  ASSERT_NO_FATAL_FAILURE(startExtension(false));

  const auto lines = runSelfTest(true);
  expectBlackPicturesRead(lines);
}

}  // namespace
}  // namespace orvanta
