// The decoder and the display layer on real threads: requests from the main thread, decoding and
// scaling on their queues, readers of statistics and pictures on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "media/video/h264_annexb_parser.h"
#include "media/video/sample_buffer_display_layer.h"
#include "media/video/video_decoder.h"
#include "platform/thread_dispatcher.h"
#include "test_support/h264_fixture.h"
#include "test_support/h264_samples.h"
#include "test_support/memory_sink_queue.h"
#include "test_support/statistics_line.h"

namespace orvanta {
namespace {

// The statistics line's numeric items.
std::map<std::string, std::uint64_t> counters(const std::string& line) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, value] : test::statisticsFields(line)) {
    try {
      out[key] = std::stoull(value);
    } catch (...) {
    }
  }
  return out;
}

class VideoConcurrencyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    stream =
        new test::H264Stream(*test::encodeGreyFrames(64, 48, {30, 90, 150, 210, 60, 120}, 0, 3));
  }
  static void TearDownTestSuite() { delete stream; }
  static inline test::H264Stream* stream = nullptr;

  void SetUp() override { samples = test::samplesOf(*stream, parser); }

  dispatch::ThreadDispatcher dispatcher;
  H264AnnexBParser parser;
  std::vector<media::SampleBufferPtr> samples;
};

TEST_F(VideoConcurrencyTest, CountersAddUpWhileReadersAndTheSinkRunAlongside) {
  auto decoder = VideoDecoder::make(dispatcher);
  auto sink = std::make_shared<media::MemorySinkQueue>(4);
  constexpr int kRounds = 5;
  constexpr int kFeeds = 10;
  std::atomic<bool> done{false};
  std::atomic<int> dequeued{0};
  std::thread consumer([&] {
    while (!done.load()) {
      if (sink->dequeue()) {
        dequeued.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const std::string line = decoder->statisticsLine();
      EXPECT_EQ(line.rfind("收帧=", 0), 0u);
    }
  });
  auto black = media::PixelBuffer::create(64, 48);
  // The phone's samples come from the main queue.
  dispatcher.mainQueue()->sync([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& s : samples) decoder->decode(s, sink);
      for (int i = 0; i < kFeeds / kRounds; ++i) decoder->feed(black, sink);
    }
  });
  const auto c = counters(decoder->statisticsLine());  // waits for everything queued before it
  done.store(true);
  consumer.join();
  reader.join();

  // However far the decoder fell behind, each sample either reached it or was dropped at the
  // door, and what reached it was decoded cleanly (never a sample after a dropped reference).
  EXPECT_EQ(c.at("收帧") + c.at("积压丢"), kRounds * samples.size());
  EXPECT_GE(c.at("收帧"), std::uint64_t(VideoDecoder::kMaxPendingSamples));
  EXPECT_EQ(c.at("解码出图"), c.at("收帧"));
  EXPECT_EQ(c.at("VT丢"), 0u);
  EXPECT_EQ(c.at("等关键帧丢"), 0u);
  EXPECT_EQ(c.at("入队") + c.at("队列满"), c.at("解码出图") + kFeeds);
  EXPECT_EQ(c.at("失败"), 0u);
  EXPECT_EQ(c.at("重建"), 1u);
}

// A decompressor whose first decode blocks until the test releases it: a decoder stuck on one
// picture (a busy machine) while the main thread goes on handing it the phone's samples.
class Stall {
 public:
  media::VideoDecompressorFactory factory() {
    return [this](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
      auto inner = media::makeVideoDecompressor(format);
      if (!inner) return nullptr;
      return std::make_unique<Decompressor>(*this, std::move(inner));
    };
  }
  // Waits (generously) until the first decode has begun.
  bool waitUntilStuck() {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(60), [this] { return stuck_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    releasedChanged_.notify_all();
  }
  int decodeCalls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  class Decompressor final : public media::VideoDecompressor {
   public:
    Decompressor(Stall& stall, media::VideoDecompressorPtr inner)
        : stall_(stall), inner_(std::move(inner)) {}
    int decode(const media::SampleBuffer& sample, std::uint32_t& flags,
               const OutputHandler& output) override {
      {
        std::unique_lock lock(stall_.mutex_);
        ++stall_.calls_;
        if (!stall_.stuck_) {
          stall_.stuck_ = true;
          stall_.entered_.notify_all();
          stall_.releasedChanged_.wait(lock, [this] { return stall_.released_; });
        }
      }
      return inner_->decode(sample, flags, output);
    }

   private:
    Stall& stall_;
    media::VideoDecompressorPtr inner_;
  };

  std::mutex mutex_;
  std::condition_variable entered_, releasedChanged_;
  bool stuck_ = false;
  bool released_ = false;
  int calls_ = 0;
};

// While the decoder is stuck, samples beyond kMaxPendingSamples are dropped at the door: a wait
// on its queue (the health check's statistics line) waits for a few pictures, not for all that
// the phone sent meanwhile.
TEST_F(VideoConcurrencyTest, AStuckDecoderKeepsOnlyAFewSamplesWaiting) {
  Stall stall;
  auto decoder = VideoDecoder::make(dispatcher, stall.factory());
  auto sink = std::make_shared<media::MemorySinkQueue>(64);
  auto main = dispatcher.mainQueue();
  main->sync([&] { decoder->decode(samples[0], sink); });
  ASSERT_TRUE(stall.waitUntilStuck());
  constexpr std::size_t kMore = 300;
  main->sync([&] {
    for (std::size_t i = 1; i <= kMore; ++i) decoder->decode(samples[i % samples.size()], sink);
  });
  stall.release();
  const auto c = counters(decoder->statisticsLine());  // runs after everything that waited

  constexpr int kBound = VideoDecoder::kMaxPendingSamples;
  EXPECT_EQ(stall.decodeCalls(), 1 + kBound);
  EXPECT_EQ(c.at("收帧"), std::uint64_t(1 + kBound));
  EXPECT_EQ(c.at("积压丢"), kMore - kBound);
  EXPECT_EQ(c.at("解码出图"), c.at("收帧"));
}

TEST_F(VideoConcurrencyTest, AStuckDisplayLayerKeepsOnlyAFewSamplesWaiting) {
  Stall stall;
  auto layer = SampleBufferDisplayLayer::make(dispatcher, stall.factory());
  layer->enqueue(samples[0]);
  ASSERT_TRUE(stall.waitUntilStuck());
  constexpr std::size_t kMore = 300;
  for (std::size_t i = 1; i <= kMore; ++i) layer->enqueue(samples[i % samples.size()]);
  EXPECT_FALSE(layer->isReadyForMoreMediaData());
  stall.release();
  layer->queue()->sync([] {});

  constexpr int kBound = SampleBufferDisplayLayer::kMaxPendingSamples;
  EXPECT_EQ(stall.decodeCalls(), 1 + kBound);
  EXPECT_EQ(layer->droppedSamples(), kMore - kBound);
  EXPECT_TRUE(layer->isReadyForMoreMediaData());
  EXPECT_EQ(layer->status(), SampleBufferDisplayLayer::Status::rendering);
}

TEST_F(VideoConcurrencyTest, DroppingTheDecoderWhileItWorksIsSafe) {
  auto sink = std::make_shared<media::MemorySinkQueue>(64);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto decoder = VideoDecoder::make(dispatcher);
    auto main = dispatcher.mainQueue();
    main->sync([&] {
      for (const auto& s : samples) decoder->decode(s, sink);
    });
    decoder->reset();
    decoder->statisticsLine();  // sometimes wait for part of the work, sometimes not
    if (attempt % 2 == 0) main->sync([&] { decoder->decode(samples[0], sink); });
    decoder.reset();
  }
  while (sink->dequeue()) {
  }
  SUCCEED();
}

TEST_F(VideoConcurrencyTest, DisplayLayerPicturesReachReadersAndTheObserverStopsWhenRemoved) {
  auto layer = SampleBufferDisplayLayer::make(dispatcher);
  std::atomic<int> changes{0};
  std::atomic<bool> detached{false};
  layer->setImageObserver([&] {
    EXPECT_FALSE(detached.load()) << "observer called after it was removed";
    changes.fetch_add(1);
  });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      if (auto image = layer->currentImage()) {
        EXPECT_EQ(image->width(), 64);
      }
      (void)layer->status();
      (void)layer->isReadyForMoreMediaData();
    }
  });
  int offered = 0;
  for (int round = 0; round < 6; ++round) {
    for (const auto& s : samples) {
      if (layer->isReadyForMoreMediaData()) {
        layer->enqueue(s);
        ++offered;
      }
    }
    if (round == 2) layer->flush();
  }
  layer->queue()->sync([] {});
  layer->enqueue(samples[3]);  // a key frame, decoded for certain
  layer->queue()->sync([] {});
  layer->pictureQueue()->sync([] {});  // and shown
  EXPECT_GT(changes.load(), 0);
  layer->setImageObserver(nullptr);
  detached.store(true);
  for (const auto& s : samples) layer->enqueue(s);
  layer->flushAndRemoveImage();
  layer->queue()->sync([] {});
  layer->pictureQueue()->sync([] {});
  done.store(true);
  reader.join();
  EXPECT_GT(offered, 0);
}

// The app's way on real threads: the main queue hands each sample to the preview and then to the
// camera's decoder, while another thread keeps resizing the preview and reading its pictures; on
// the way the phone changes its picture size (the app then flushes the preview and resets the
// decoder). Each sample is decoded once, and the preview shows the picture the camera got.
TEST_F(VideoConcurrencyTest, TheCameraAndThePreviewShareEachDecodeAcrossASizeChange) {
  test::CountingDecompressors decompressors;
  auto decoder = VideoDecoder::make(dispatcher, decompressors.factory());
  auto layer = SampleBufferDisplayLayer::make(dispatcher, decoder);
  auto sink = std::make_shared<media::MemorySinkQueue>(8);
  H264AnnexBParser otherParser;
  const auto other = test::encodeGreyFrames(40, 24, {200, 100, 50, 150}, 1, 2);
  ASSERT_TRUE(other);
  const auto otherSamples = test::samplesOf(*other, otherParser);

  std::atomic<bool> done{false};
  std::thread drawer([&] {
    for (int i = 0; !done.load(); ++i) {
      layer->setDisplaySize(16 + i % 48, 16 + i % 40);
      if (auto picture = layer->displayImage()) {
        EXPECT_LE(picture->width(), 64);
        EXPECT_LE(picture->height(), 48);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto main = dispatcher.mainQueue();
  int fed = 0;
  auto feed = [&](const media::SampleBufferPtr& sample, int width) {
    main->sync([&] {
      layer->enqueue(sample);
      decoder->decode(sample, sink);
    });
    ++fed;
    decoder->queue()->sync([] {});  // both requests done, and the picture on its way to display
    layer->pictureQueue()->sync([] {});
    const media::SampleBufferPtr toCamera = sink->dequeue();
    ASSERT_TRUE(toCamera);
    EXPECT_EQ(toCamera->imageBuffer()->width(), width);
    EXPECT_EQ(layer->currentImage(), toCamera->imageBuffer());
  };
  for (const auto& sample : samples) feed(sample, 64);
  main->sync([&] {
    layer->flush();
    decoder->reset();
  });
  for (const auto& sample : otherSamples) feed(sample, 40);
  done.store(true);
  drawer.join();
  EXPECT_EQ(decompressors.decodes(), fed);
}

}  // namespace
}  // namespace orvanta
