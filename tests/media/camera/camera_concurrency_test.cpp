// The virtual camera manager on real threads: the main queue switches the picture on and off,
// loses and regains its sink and feeds pictures, while the black-frame timer and the decoder
// run on the decode queue and a reader empties the sink on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/camera/virtual_camera_manager.h"
#include "platform/thread_dispatcher.h"
#include "test_support/eventually.h"
#include "test_support/fake_camera_devices.h"
#include "test_support/fake_system_extensions.h"
#include "test_support/fake_workspace.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using test::FakeCameraDeviceSystem;

TEST(CameraConcurrencyTest, SinkChangesOnTheMainQueueNeverRaceTheBlackFeed) {
  test::TempDir temp;
  auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  auto devices = std::make_shared<FakeCameraDeviceSystem>();
  VirtualCameraManager::Dependencies deps;
  deps.dispatcher = dispatcher;
  deps.devices = devices;
  deps.extensions = std::make_shared<test::FakeSystemExtensionManager>();
  deps.workspace = std::make_shared<test::FakeWorkspace>();
  deps.defaults = std::make_shared<MemoryDefaults>();
  deps.bundle = std::make_shared<Bundle>(temp.path() / "Orvanta.app");
  deps.log = [](std::string_view) {};
  auto manager = VirtualCameraManager::make(deps);
  auto main = dispatcher->mainQueue();

  // Each round publishes a new instance of the device (a new id and a new sink queue).
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> black{0}, shown{0};
  std::atomic<cmio::ObjectID> current{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (auto q = devices->sinkQueue(current.load() + 2)) {
        while (auto s = q->dequeue()) {
          (s->imageBuffer() && s->imageBuffer()->width() == 1280 ? black : shown)++;
        }
      }
      std::this_thread::yield();
    }
  });

  auto picture = std::make_shared<media::SampleBuffer>();
  picture->data = media::PixelBuffer::create(64, 64);
  picture->format = media::VideoFormat::forPixels(64, 64, media::kPixelFormatBGRA);

  for (cmio::ObjectID round = 1; round <= 40; ++round) {
    const cmio::ObjectID id = round * 10;
    devices->addDevice(FakeCameraDeviceSystem::camera(id, VirtualCameraManager::kDeviceUID, 8));
    current.store(id);
    main->sync([&] {
      manager->connect();
      manager->setSourceActive(round % 2 == 0);
      manager->setStreamEnabled(round % 3 != 0);
    });
    for (int i = 0; i < 5; ++i) {
      main->sync([&] { manager->feedPixels(picture); });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    main->sync([&] {
      manager->setSourceActive(false);
      manager->setStreamEnabled(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reader runs at whatever pace the machine allows: before the device goes, give the
    // first round that fed pictures, and the first with the black feed on, the time it takes
    // the reader to see one.
    const bool fed = round % 2 == 0 && round % 3 != 0;
    if (fed && shown.load() == 0) {
      EXPECT_TRUE(test::eventually([&] { return shown.load() > 0; }));
    }
    if (black.load() == 0) {
      EXPECT_TRUE(test::eventually([&] { return black.load() > 0; }));
    }
    devices->removeDevice(id);
    main->sync([&] { manager->healthCheck(); });  // vanished: resets the sink
  }
  main->sync([&] {
    EXPECT_FALSE(manager->sinkQueue());
    EXPECT_FALSE(manager->isBlackFeedRunning());
  });
  // Let whatever the decode queue still holds drain, then stop reading.
  manager->decoder()->statisticsLine();
  done.store(true);
  reader.join();
  EXPECT_GT(black.load(), 0u);
  EXPECT_GT(shown.load(), 0u);
  main->sync([&] { manager.reset(); });
}

}  // namespace
}  // namespace orvanta
