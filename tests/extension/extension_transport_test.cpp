// The camera extension's classes behind the real transport, in one process with real threads:
// clients come and go the way programs do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "camera_programs.h"
#include "extension/stream_sources.h"
#include "platform/cmio/client.h"
#include "provider_test.h"
#include "test_support/eventually.h"

using namespace orvanta;
using namespace std::chrono_literals;

namespace {

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Pictures a reader received, waited for by the test.
class Received {
 public:
  void add(media::SampleBufferPtr s) {
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(s));
    changed_.notify_all();
  }
  // The first picture (from now on) that satisfies `want`; nothing after the test's patience.
  media::SampleBufferPtr next(const std::function<bool(const media::PixelBuffer&)>& want) {
    std::unique_lock lock(mutex_);
    media::SampleBufferPtr found;
    changed_.wait_for(lock, test::kPatience, [&] {
      while (!samples_.empty()) {
        auto s = std::move(samples_.front());
        samples_.pop_front();
        if (want(*s->imageBuffer())) {
          found = std::move(s);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<media::SampleBufferPtr> samples_;
};

// Black as the camera's readers get it: opaque.
bool isBlack(const media::PixelBuffer& b) {
  const std::uint8_t* c = b.baseAddress() + std::size_t(b.height() / 2) * b.bytesPerRow();
  return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 255;
}

using ExtensionTransportTest = test::ProviderTest<>;

TEST_F(ExtensionTransportTest, MatchingPicturesReachReadersWithoutACopy) {
  Received got;  // outlives the clients that fill it
  cmio::DeviceSystem writing(dir.path() / "cmio"), reading(dir.path() / "cmio");
  auto w = test::findCamera(writing);
  auto r = test::findCamera(reading);
  ASSERT_NE(w.device, 0u);
  auto reader =
      reading.openReader(r.device, r.source, 0, [&](media::SampleBufferPtr s) { got.add(s); });
  ASSERT_TRUE(reader);
  auto queue = writing.copyBufferQueue(w.sink);
  ASSERT_TRUE(queue);
  ASSERT_EQ(writing.startStream(w.device, w.sink), cmio::Status::ok);

  auto pool = media::PixelBufferPool::make(1280, 720, 4);
  auto picture = pool->create();
  test::paintNumber(*picture, 7);
  const ino_t written = inodeOf(picture->fd());
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->data = picture;
  ASSERT_TRUE(queue->enqueue(sample));
  auto seen =
      got.next([](const media::PixelBuffer& b) { return test::numberOf(b.baseAddress()) == 7; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(inodeOf(seen->imageBuffer()->fd()), written) << "the reader maps the writer's memory";

  // Another format: the picture is fitted into a buffer of the extension's pool.
  ASSERT_EQ(reading.setProperties(r.source, {{cmio::Property::streamActiveFormatIndex, 4}}),
            cmio::Status::ok);
  auto second = pool->create();
  test::paintNumber(*second, 8);
  auto sample2 = std::make_shared<media::SampleBuffer>();
  sample2->data = second;
  ASSERT_TRUE(queue->enqueue(sample2));
  auto fitted = got.next([](const media::PixelBuffer& b) {
    const std::uint8_t* c = b.baseAddress() + std::size_t(b.height() / 2) * b.bytesPerRow() +
                            std::size_t(b.width() / 2) * 4;
    return test::numberOf(c) == 8;
  });
  ASSERT_TRUE(fitted);
  const auto& f = *fitted->imageBuffer();
  EXPECT_EQ(f.width(), 720);
  EXPECT_EQ(f.height(), 720);
  EXPECT_NE(inodeOf(f.fd()), inodeOf(second->fd()));
  const std::uint8_t* corner = f.baseAddress();
  EXPECT_EQ(corner[0] | corner[1] | corner[2], 0);
  EXPECT_EQ(corner[3], 255) << "bars are opaque black";
}

TEST_F(ExtensionTransportTest, AReaderThatGoesStopsTheTicking) {
  auto device = provider->deviceSource;
  Received got;
  std::shared_ptr<cmio::StreamReader> reader;
  {
    cmio::DeviceSystem reading(dir.path() / "cmio");
    auto r = test::findCamera(reading);
    reader =
        reading.openReader(r.device, r.source, 1, [&](media::SampleBufferPtr s) { got.add(s); });
    ASSERT_TRUE(reader);
    auto black = got.next([](const media::PixelBuffer& b) { return isBlack(b); });
    ASSERT_TRUE(black) << "nothing writes: black frames";
    EXPECT_EQ(black->imageBuffer()->width(), 960);
    EXPECT_EQ(device->streamingCounter, 1u);
    // The reader's connection goes without a word of stopping (as when its process ends).
  }
  ASSERT_TRUE(test::eventually([&] { return device->streamingCounter == 0; }));
  bool timerGone = false;
  onCallbackQueue([&] { timerGone = device->timer == nullptr; });
  EXPECT_TRUE(timerGone);
  // A tick that came just before may still be on its way out; after that, silence.
  device->timerQueue->sync([] {});
  device->sendQueue->sync([] {});
  auto sent = device->blackFramesSent.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(device->blackFramesSent.load(), sent);
}

TEST_F(ExtensionTransportTest, AWriterThatGoesLeavesReadersWithBlackFrames) {
  Received got;
  cmio::DeviceSystem reading(dir.path() / "cmio");
  auto r = test::findCamera(reading);
  auto reader =
      reading.openReader(r.device, r.source, 0, [&](media::SampleBufferPtr s) { got.add(s); });
  ASSERT_TRUE(reader);
  {
    cmio::DeviceSystem writing(dir.path() / "cmio");
    auto w = test::findCamera(writing);
    auto queue = writing.copyBufferQueue(w.sink);
    ASSERT_EQ(writing.startStream(w.device, w.sink), cmio::Status::ok);
    auto picture = media::PixelBuffer::create(640, 480);
    test::paintNumber(*picture, 3);
    auto sample = std::make_shared<media::SampleBuffer>();
    sample->data = picture;
    ASSERT_TRUE(queue->enqueue(sample));
    ASSERT_TRUE(got.next([](const media::PixelBuffer& b) {
      const std::uint8_t* c = b.baseAddress() + std::size_t(b.height() / 2) * b.bytesPerRow() +
                              std::size_t(b.width() / 2) * 4;
      return test::numberOf(c) == 3;
    }));
    EXPECT_TRUE(provider->deviceSource->sinkStarted);
  }
  // Its leaving stops the sink; black frames follow (not just one asked for before it came).
  ASSERT_TRUE(test::eventually([&] { return !provider->deviceSource->sinkStarted; }));
  const auto blackBefore = provider->deviceSource->blackFramesSent.load();
  ASSERT_TRUE(got.next([](const media::PixelBuffer& b) { return isBlack(b); }));
  EXPECT_TRUE(test::eventually(
      [&] { return provider->deviceSource->blackFramesSent.load() > blackBefore + 1; }));
}

}  // namespace
