// The preview's display layer on a virtual-clock dispatcher: decoding, readiness, flushing,
// failure and recovery, pictures scaled for display, and the decoder it shares with the camera.
#include <gtest/gtest.h>

#include "media/video/h264_annexb_parser.h"
#include "media/video/sample_buffer_display_layer.h"
#include "media/video/video_decoder.h"
#include "test_support/h264_fixture.h"
#include "test_support/h264_samples.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/memory_sink_queue.h"

namespace orvanta {
namespace {

using Status = SampleBufferDisplayLayer::Status;

int greyOf(const media::PixelBufferPtr& image) {
  return image ? image->baseAddress()[image->bytesPerRow() * std::size_t(image->height() / 2) +
                                      4 * std::size_t(image->width() / 2)]
               : -1;
}

class DisplayLayerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    levels = {40, 80, 120, 160, 200, 235};
    stream = new test::H264Stream(*test::encodeGreyFrames(96, 64, levels, 0, 3));
  }
  static void TearDownTestSuite() { delete stream; }
  static inline std::vector<std::uint8_t> levels;
  static inline test::H264Stream* stream = nullptr;

  void SetUp() override {
    samples = test::samplesOf(*stream, parser);
    layer->setImageObserver([this] { ++pictureChanges; });
  }

  int shownGrey() { return greyOf(layer->currentImage()); }
  int expectedGrey(std::size_t i) { return test::expectedGreyValue(levels[i]); }

  dispatch::ManualDispatcher dispatcher;
  std::shared_ptr<SampleBufferDisplayLayer> layer = SampleBufferDisplayLayer::make(dispatcher);
  H264AnnexBParser parser;
  std::vector<media::SampleBufferPtr> samples;
  int pictureChanges = 0;
};

TEST_F(DisplayLayerTest, ShowsEachDecodedPictureInTurn) {
  EXPECT_EQ(layer->status(), Status::unknown);
  EXPECT_FALSE(layer->currentImage());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    layer->enqueue(samples[i]);
    EXPECT_EQ(layer->status(), Status::rendering);
    dispatcher.runUntilIdle();
    ASSERT_TRUE(layer->currentImage());
    EXPECT_EQ(layer->currentImage()->width(), 96);
    EXPECT_NEAR(shownGrey(), expectedGrey(i), 3);
  }
  EXPECT_EQ(pictureChanges, int(samples.size()));
}

TEST_F(DisplayLayerTest, NotReadyWhileSamplesWaitForTheWorker) {
  for (int i = 0; i < SampleBufferDisplayLayer::kMaxPendingSamples; ++i) {
    EXPECT_TRUE(layer->isReadyForMoreMediaData());
    layer->enqueue(samples[std::size_t(i)]);
  }
  EXPECT_FALSE(layer->isReadyForMoreMediaData());
  dispatcher.runUntilIdle();
  EXPECT_TRUE(layer->isReadyForMoreMediaData());
  EXPECT_NEAR(shownGrey(), expectedGrey(2), 3);
}

// A worker that falls behind keeps only kMaxPendingSamples samples waiting; the rest are
// dropped and counted, and compressed samples that depend on a dropped one wait for a key frame.
TEST_F(DisplayLayerTest, ABacklogStaysBoundedAndWhatItDropsWaitsForTheNextKeyFrame) {
  constexpr std::size_t kBound = SampleBufferDisplayLayer::kMaxPendingSamples;
  ASSERT_EQ(kBound, 3u) << "the stream's second key frame is the first sample dropped";
  constexpr std::size_t kFlood = 300;
  for (std::size_t i = 0; i < kFlood; ++i) layer->enqueue(samples[i % samples.size()]);
  EXPECT_EQ(dispatcher.pending(), kBound);
  EXPECT_EQ(layer->droppedSamples(), kFlood - kBound);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(2), 3);

  layer->enqueue(samples[4]);  // room again, but it depends on the dropped key frame
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(2), 3);
  EXPECT_EQ(layer->droppedSamples(), kFlood - kBound + 1);

  // Ready pictures are bounded too, but never wait for a key frame themselves.
  auto picture = std::make_shared<media::SampleBuffer>();
  picture->format = media::VideoFormat::forPixels(32, 24, media::kPixelFormatBGRA);
  picture->data = media::PixelBuffer::create(32, 24);
  for (std::size_t i = 0; i < kBound + 2; ++i) layer->enqueue(picture);
  EXPECT_EQ(layer->droppedSamples(), kFlood - kBound + 3);
  dispatcher.runUntilIdle();
  EXPECT_EQ(layer->currentImage(), picture->imageBuffer());

  for (std::size_t i = 3; i < samples.size(); ++i) {  // from the key frame on, each is shown
    SCOPED_TRACE(i);
    layer->enqueue(samples[i]);
    dispatcher.runUntilIdle();
    EXPECT_NEAR(shownGrey(), expectedGrey(i), 3);
  }
  EXPECT_EQ(layer->droppedSamples(), kFlood - kBound + 3);
}

TEST_F(DisplayLayerTest, FlushDiscardsWaitingSamplesAndNeedsAKeyFrame) {
  layer->enqueue(samples[0]);
  dispatcher.runUntilIdle();
  layer->enqueue(samples[1]);
  layer->flush();  // sample 1 never gets decoded
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(0), 3) << "flush keeps the picture shown";

  layer->enqueue(samples[2]);  // depends on sample 1, which the flush took away
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(0), 3);
  layer->enqueue(samples[3]);  // key frame
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(3), 3);
  layer->enqueue(samples[4]);  // two at once: the newer is what stays shown
  layer->enqueue(samples[5]);
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(5), 3);

  const int changes = pictureChanges;
  layer->flushAndRemoveImage();
  EXPECT_FALSE(layer->currentImage());
  EXPECT_EQ(pictureChanges, changes + 1);
}

TEST_F(DisplayLayerTest, FailsOnWhatItCannotDecodeUntilFlushed) {
  auto broken = std::make_shared<media::SampleBuffer>(*samples[0]);
  auto format = std::make_shared<media::VideoFormat>(*samples[0]->format);
  format->parameterSets.pop_back();  // no picture parameter set: no decoder for it
  broken->format = format;
  layer->enqueue(samples[0]);
  layer->enqueue(broken);
  layer->enqueue(samples[1]);  // waiting behind the failure: not decoded
  dispatcher.runUntilIdle();
  EXPECT_EQ(layer->status(), Status::failed);
  ASSERT_TRUE(layer->error());
  EXPECT_FALSE(layer->error()->empty());
  EXPECT_NEAR(shownGrey(), expectedGrey(0), 3);

  layer->enqueue(samples[2]);  // ignored while failed
  dispatcher.runUntilIdle();
  EXPECT_NEAR(shownGrey(), expectedGrey(0), 3);

  layer->flushAndRemoveImage();
  EXPECT_EQ(layer->status(), Status::unknown);
  EXPECT_FALSE(layer->error());
  layer->enqueue(samples[3]);
  dispatcher.runUntilIdle();
  EXPECT_EQ(layer->status(), Status::rendering);
  EXPECT_NEAR(shownGrey(), expectedGrey(3), 3);
}

TEST_F(DisplayLayerTest, APictureSampleIsShownAsItIs) {
  auto picture = media::PixelBuffer::create(32, 24);
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = media::VideoFormat::forPixels(32, 24, media::kPixelFormatBGRA);
  sample->data = picture;
  layer->enqueue(sample);
  dispatcher.runUntilIdle();
  EXPECT_EQ(layer->currentImage(), picture);
  EXPECT_EQ(layer->status(), Status::rendering);
}

// Each picture is scaled to fit the display size on the layer's picture queue, never on the
// caller's thread; a new size rescales the picture shown without waiting for the next one.
TEST_F(DisplayLayerTest, PicturesAreScaledToFitTheDisplaySizeOnThePictureQueue) {
  struct Case {
    int boxWidth, boxHeight;
    int width, height;  // of the display image; 96x64 is the picture itself
  };
  const Case cases[] = {
      {48, 48, 48, 32}, {300, 100, 150, 100}, {24, 40, 24, 16}, {96, 64, 96, 64}, {0, 0, 96, 64},
  };
  layer->setDisplaySize(cases[0].boxWidth, cases[0].boxHeight);
  layer->enqueue(samples[0]);
  dispatcher.runUntilIdle();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.boxWidth << "x" << c.boxHeight);
    const media::PixelBufferPtr before = layer->displayImage();
    const int changes = pictureChanges;
    layer->setDisplaySize(c.boxWidth, c.boxHeight);
    if (&c != &cases[0]) {
      EXPECT_EQ(layer->displayImage(), before) << "the caller does not scale";
      dispatcher.runUntilIdle();
      EXPECT_EQ(pictureChanges, changes + 1);
    }
    const media::PixelBufferPtr shown = layer->displayImage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width(), c.width);
    EXPECT_EQ(shown->height(), c.height);
    EXPECT_NEAR(greyOf(shown), expectedGrey(0), 3);
    EXPECT_EQ(layer->currentImage()->width(), 96) << "the decoded picture stays as it is";
    if (c.width == 96) {
      EXPECT_EQ(shown, layer->currentImage());
    }
  }
  layer->setDisplaySize(48, 48);
  layer->enqueue(samples[1]);  // later pictures come scaled to the size in force
  dispatcher.runUntilIdle();
  ASSERT_TRUE(layer->displayImage());
  EXPECT_EQ(layer->displayImage()->width(), 48);
  EXPECT_NEAR(greyOf(layer->displayImage()), expectedGrey(1), 3);
  layer->flushAndRemoveImage();
  EXPECT_FALSE(layer->displayImage());
}

// The app hands each phone sample to the preview and then to the camera's decoder: the preview
// shows the very pictures the camera gets, each sample decoded once, whichever of the two takes
// it (the camera switched off, the preview behind).
TEST_F(DisplayLayerTest, ThePreviewShowsTheCamerasPicturesEachDecodedOnce) {
  test::CountingDecompressors decompressors;
  auto decoder = VideoDecoder::make(dispatcher, decompressors.factory());
  auto shared = SampleBufferDisplayLayer::make(dispatcher, decoder);
  auto sink = std::make_shared<media::MemorySinkQueue>(30);
  struct Step {
    std::size_t sample;
    bool preview, camera;
  };
  const Step steps[] = {
      {0, true, true}, {1, true, true},  {2, true, false},  // the camera off for a while
      {3, true, true}, {4, false, true},                    // the preview behind
      {5, true, true},
  };
  int decodes = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sample);
    const media::SampleBufferPtr& sample = samples[step.sample];
    if (step.preview) shared->enqueue(sample);
    if (step.camera) decoder->decode(sample, sink);
    dispatcher.runUntilIdle();
    EXPECT_EQ(decompressors.decodes(), ++decodes);
    if (step.preview) {
      EXPECT_NEAR(greyOf(shared->currentImage()), expectedGrey(step.sample), 3);
    }
    const media::SampleBufferPtr toCamera = sink->dequeue();
    EXPECT_EQ(toCamera != nullptr, step.camera);
    if (!toCamera) continue;
    EXPECT_NEAR(greyOf(toCamera->imageBuffer()), expectedGrey(step.sample), 3);
    if (step.preview) {
      EXPECT_EQ(shared->currentImage(), toCamera->imageBuffer());
    }
  }
  // The camera's counters count the camera's samples only.
  const std::string line = decoder->statisticsLine();
  EXPECT_EQ(line.rfind("收帧=5 解码出图=5 入队=5 ", 0), 0u) << line;
  EXPECT_NE(line.find(" 重建=1 "), std::string::npos) << line;
}

TEST_F(DisplayLayerTest, WorkAfterTheLayerIsGoneDoesNothing) {
  layer->enqueue(samples[0]);
  layer.reset();
  EXPECT_GE(dispatcher.runUntilIdle(), 1u);
  EXPECT_EQ(pictureChanges, 0);
}

}  // namespace
}  // namespace orvanta
