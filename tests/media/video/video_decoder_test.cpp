// The virtual camera's decoder on a virtual-clock dispatcher: real H.264 in, BGRA pictures in
// an in-memory sink, and every counter of the statistics line.
#include "media/video/video_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "media/video/h264_annexb_parser.h"
#include "platform/defaults.h"
#include "platform/dispatch_check.h"
#include "platform/environment.h"
#include "support/diag_log.h"
#include "test_support/h264_fixture.h"
#include "test_support/h264_samples.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/memory_sink_queue.h"
#include "test_support/paths_under.h"
#include "test_support/statistics_line.h"
#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

using media::MemorySinkQueue;
using media::PixelBuffer;
using media::PixelBufferPtr;
using media::SampleBufferPtr;
using test::samplesOf;

// Reads the first byte of the pixel at the picture's centre, at 4 bytes per pixel; for 100x60 with
// 400 bytes per row that is offset 400*30 + 4*50 = 12200. Returns -1 when the sample has no
// picture.
int greyOf(const media::SampleBuffer& sample) {
  const PixelBufferPtr image = sample.imageBuffer();
  return image ? image->baseAddress()[image->bytesPerRow() * std::size_t(image->height() / 2) +
                                      4 * std::size_t(image->width() / 2)]
               : -1;
}

// Dequeues until the sink returns null, giving the pictures in order and leaving the sink empty.
std::vector<SampleBufferPtr> drain(MemorySinkQueue& sink) {
  std::vector<SampleBufferPtr> out;
  while (auto s = sink.dequeue()) out.push_back(s);
  return out;
}

// Each test gets a fresh manual dispatcher, a decoder built on it, a sink of capacity 30 and a
// parser, all sharing one eight-frame 100x60 stream.
class VideoDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Levels apart enough to tell every picture from its neighbours; key frames at 0 and 4.
    levels = {40, 70, 100, 130, 160, 190, 220, 235};
    stream = new test::H264Stream(*test::encodeGreyFrames(100, 60, levels, 0, 4));
  }
  static void TearDownTestSuite() { delete stream; }
  // Indexed by frame number; test::expectedGreyValue turns a level into the centre byte a decoded
  // picture should show.
  static inline std::vector<std::uint8_t> levels;
  static inline test::H264Stream* stream = nullptr;

  std::string line() { return decoder->statisticsLine(); }
  // Parses the statistics line into key to text, so counters are compared as strings.
  std::map<std::string, std::string> stats() { return test::statisticsFields(line()); }

  // Work queued on this dispatcher runs only when the test calls runUntilIdle, which lets tests
  // observe the state before and after decoding.
  dispatch::ManualDispatcher dispatcher;
  std::shared_ptr<VideoDecoder> decoder = VideoDecoder::make(dispatcher);
  std::shared_ptr<MemorySinkQueue> sink = std::make_shared<MemorySinkQueue>(30);
  H264AnnexBParser parser;
};

TEST_F(VideoDecoderTest, AFreshDecoderReportsNothingYet) {
  // Before any picture is offered, 水位 is -1 and size and pixel format are "?".
  EXPECT_EQ(line(),
            "收帧=0 解码出图=0 入队=0 队列满=0 积压丢=0 静默丢=0 VT丢=0 等关键帧丢=0 失败=0 VT码=0 "
            "水位=-1 重建=0 尺寸=? 像素格式=? 建样本码=0 连续同帧=0/最大0");
  EXPECT_EQ(decoder->queue()->label(), "orvanta.virtualcam.decode");
}

TEST_F(VideoDecoderTest, DecodesEverySampleIntoTheSinkOnItsQueue) {
  auto samples = samplesOf(*stream, parser);
  for (const auto& s : samples) {
    const int before = sink->count();
    decoder->decode(s, sink);
    // decode only queues the work, so the sink must not grow until the dispatcher runs.
    EXPECT_EQ(sink->count(), before) << "decoding happens on the decoder's queue";
    dispatcher.runUntilIdle();
  }

  auto pictures = drain(*sink);
  ASSERT_EQ(pictures.size(), samples.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = *pictures[i];
    ASSERT_TRUE(p.imageBuffer());
    EXPECT_EQ(p.imageBuffer()->width(), 100);
    EXPECT_EQ(p.imageBuffer()->height(), 60);
    ASSERT_TRUE(p.format);
    EXPECT_EQ(p.format->codec, media::VideoFormat::Codec::pixels);
    EXPECT_EQ(p.format->pixelFormat, media::kPixelFormatBGRA);
    EXPECT_EQ(p.presentationTime, samples[i]->presentationTime)
        << "the compressed sample's host time";
    EXPECT_EQ(p.duration, media::MediaTime::make(1, 30));
    EXPECT_FALSE(p.decodeTime.isValid());
    // A tolerance of 3 allows for rounding in the conversion to BGRA.
    EXPECT_NEAR(greyOf(p), test::expectedGreyValue(levels[i]), 3);
  }
  auto s = stats();
  EXPECT_EQ(s["收帧"], "8");
  EXPECT_EQ(s["解码出图"], "8");
  EXPECT_EQ(s["入队"], "8");
  EXPECT_EQ(s["队列满"], "0");
  EXPECT_EQ(s["失败"], "0");
  EXPECT_EQ(s["VT丢"], "0");
  // Fits the sink's count read before the last picture was offered: 7 of the 8 already held; the
  // full-sink test below gives 2 and then 0 the same way.
  EXPECT_EQ(s["水位"], "7");
  // All eight samples share one session key, so one session is built.
  EXPECT_EQ(s["重建"], "1");
  EXPECT_EQ(s["尺寸"], "100x60");
  EXPECT_EQ(s["像素格式"], "BGRA");
  EXPECT_EQ(s["连续同帧"], "0/最大0");
}

// 重建 counts session builds: a second one is needed when the parameter sets or the size change, or
// after reset even with an unchanged key.
TEST_F(VideoDecoderTest, SessionsFollowTheSessionKey) {
  auto first = samplesOf(*stream, parser);
  H264AnnexBParser otherParser;
  // One parser decodes both extra streams; samplesOf is handed the stream each time.
  auto variant = samplesOf(*test::encodeGreyFrames(100, 60, {90}, 1), otherParser);
  auto otherSize = samplesOf(*test::encodeGreyFrames(64, 48, {90}), otherParser);
  struct Case {
    const char* name;
    std::vector<SampleBufferPtr> samples;
    bool resetBeforeLast;
    std::string rebuilds;
  };
  const Case cases[] = {
      {"same size and sets", {first[0], first[1]}, false, "1"},
      {"new sets, same size", {first[0], variant[0]}, false, "2"},
      {"another size", {first[0], otherSize[0]}, false, "2"},
      {"reset, same key", {first[0], first[0]}, true, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per case starts its counters at zero; the shared sink is drained at the end
    // of each case.
    auto fresh = VideoDecoder::make(dispatcher);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      if (c.resetBeforeLast && i + 1 == c.samples.size()) fresh->reset();
      fresh->decode(c.samples[i], sink);
    }
    dispatcher.runUntilIdle();
    auto s = test::statisticsFields(fresh->statisticsLine());
    EXPECT_EQ(s["重建"], c.rebuilds);
    EXPECT_EQ(s["解码出图"], std::to_string(c.samples.size()));
    drain(*sink);
  }
}

// A sample with no format is counted in 收帧 and then left: no session, no picture, no failure.
TEST_F(VideoDecoderTest, ASampleWithoutFormatOnlyCountsAsReceived) {
  auto samples = samplesOf(*stream, parser);
  // Copies the first sample so that clearing the format leaves the shared sample intact.
  auto bare = std::make_shared<media::SampleBuffer>(*samples[0]);
  bare->format = nullptr;
  decoder->decode(bare, sink);
  dispatcher.runUntilIdle();
  auto s = stats();
  EXPECT_EQ(s["收帧"], "1");
  for (const char* key : {"解码出图", "入队", "失败", "重建", "VT丢", "等关键帧丢"})
    EXPECT_EQ(s[key], "0") << key;
  EXPECT_EQ(sink->count(), 0);
}

// Wraps the platform decompressor; fails chosen samples (by presentation time) the way a
// decoder refusing bad data does.
class FailingDecompressor final : public media::VideoDecompressor {
 public:
  FailingDecompressor(media::VideoDecompressorPtr inner, std::set<std::int64_t> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  // For a listed presentation time, reports bad data through the handler with no picture and
  // returns the same status without calling the inner decompressor; every other sample passes
  // through.
  int decode(const media::SampleBuffer& sample, std::uint32_t& flags,
             const OutputHandler& output) override {
    if (failing_.count(sample.presentationTime.value)) {
      flags = 0;
      output(kStatusBadData, 0, nullptr, sample.presentationTime);
      return kStatusBadData;
    }
    return inner_->decode(sample, flags, output);
  }

 private:
  media::VideoDecompressorPtr inner_;
  std::set<std::int64_t> failing_;
};

TEST_F(VideoDecoderTest, AfterALostSampleDependentSamplesWaitForTheNextKeyFrame) {
  auto samples = samplesOf(*stream, parser);
  ASSERT_TRUE(stream->accessUnits[4].keyFrame);
  struct Case {
    const char* name;
    int failedCreations;                   // session creations that fail first
    std::set<std::size_t> failingSamples;  // samples the decoder refuses
    std::vector<std::size_t> shown;        // samples whose pictures reach the sink
    std::string failed, skipped, rebuilds;
  };
  // Traced, "decode error": sample 1 fails (失败 1), samples 2 and 3 depend on it and are skipped
  // until the key frame at 4 (等关键帧丢 2). "no session": the first creation returns null, so sample 0
  // fails, 1 to 3 are skipped (3), and a second build at sample 4 gives 重建 2.
  const Case cases[] = {
      {"decode error", 0, {1}, {0, 4, 5, 6, 7}, "1", "2", "1"},
      {"no session for the first key frame", 1, {}, {4, 5, 6, 7}, "1", "3", "2"},
      {"nothing lost", 0, {}, {0, 1, 2, 3, 4, 5, 6, 7}, "0", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory lambda captures this counter by reference and decrements it on every creation
    // attempt.
    int creationsToFail = c.failedCreations;
    std::set<std::int64_t> failing;
    for (auto i : c.failingSamples) failing.insert(samples[i]->presentationTime.value);
    auto fresh = VideoDecoder::make(
        dispatcher, [&](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
          // With creationsToFail at 1, the post-decrement makes only the first creation return
          // null.
          if (creationsToFail-- > 0) return nullptr;
          return std::make_unique<FailingDecompressor>(media::makeVideoDecompressor(format),
                                                       failing);
        });
    for (const auto& s : samples) {
      fresh->decode(s, sink);
      dispatcher.runUntilIdle();
    }
    auto pictures = drain(*sink);
    ASSERT_EQ(pictures.size(), c.shown.size());
    for (std::size_t k = 0; k < pictures.size(); ++k) {
      EXPECT_EQ(pictures[k]->presentationTime, samples[c.shown[k]]->presentationTime);
      EXPECT_NEAR(greyOf(*pictures[k]), test::expectedGreyValue(levels[c.shown[k]]), 3);
    }
    auto s = test::statisticsFields(fresh->statisticsLine());
    EXPECT_EQ(s["收帧"], "8");
    EXPECT_EQ(s["失败"], c.failed);
    EXPECT_EQ(s["等关键帧丢"], c.skipped);
    EXPECT_EQ(s["VT丢"], "0") << "the decoder itself dropped nothing";
    EXPECT_EQ(s["重建"], c.rebuilds);
    // VT码 keeps the status of the latest decode call, and sample 7 always decodes.
    EXPECT_EQ(s["VT码"], "0") << "the last decode call succeeded";
  }
}

// Reports chosen samples (by presentation time) as dropped, without a picture, the way a decoder
// does that skips a frame: through the picture handler, or in the call's own flags.
class DroppingDecompressor final : public media::VideoDecompressor {
 public:
  enum class Way { handler, callFlags };
  DroppingDecompressor(media::VideoDecompressorPtr inner, std::set<std::int64_t> dropping, Way way)
      : inner_(std::move(inner)), dropping_(std::move(dropping)), way_(way) {}
  // The handler way calls output with OK, the frame-dropped info flag and no picture; the
  // callFlags way only sets the flag and never calls output. Both return OK.
  int decode(const media::SampleBuffer& sample, std::uint32_t& flags,
             const OutputHandler& output) override {
    if (!dropping_.count(sample.presentationTime.value))
      return inner_->decode(sample, flags, output);
    if (way_ == Way::handler) {
      flags = 0;
      output(kStatusOK, kInfoFrameDropped, nullptr, sample.presentationTime);
    } else {
      flags = kInfoFrameDropped;
    }
    return kStatusOK;
  }

 private:
  media::VideoDecompressorPtr inner_;
  std::set<std::int64_t> dropping_;
  Way way_;
};

// Pictures the decompressor itself reports as dropped count as "VT丢", however it reports them,
// and nothing else: the decode call succeeded, and no picture went to the sink for them.
TEST_F(VideoDecoderTest, PicturesTheDecompressorDropsCountAsItsDrops) {
  const auto samples = samplesOf(*stream, parser);  // key frames at 0 and 4
  using Way = DroppingDecompressor::Way;
  struct Case {
    const char* name;
    std::optional<Way> way;          // none: the platform's decoder as it is
    std::vector<std::size_t> sent;   // the samples, in order
    std::set<std::size_t> dropped;   // the samples reported as dropped
    std::vector<std::size_t> shown;  // samples whose pictures reach the sink
  };
  // The real decoder, given sample 1 with no key frame before it, reports it dropped and shows 4
  // and 5; the wrapped cases drop samples 1 and 3, or sample 2.
  const Case cases[] = {
      {"the real decoder, given a picture before any key frame",
       std::nullopt,
       {1, 4, 5},
       {},
       {4, 5}},
      {"reported through the picture handler", Way::handler, {0, 1, 2, 3}, {1, 3}, {0, 2}},
      {"reported in the decode call's flags", Way::callFlags, {0, 1, 2, 3}, {2}, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::int64_t> dropping;
    for (auto i : c.dropped) dropping.insert(samples[i]->presentationTime.value);
    auto fresh = VideoDecoder::make(
        dispatcher, [&](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
          if (!c.way) return media::makeVideoDecompressor(format);
          return std::make_unique<DroppingDecompressor>(media::makeVideoDecompressor(format),
                                                        dropping, *c.way);
        });
    for (auto i : c.sent) {
      fresh->decode(samples[i], sink);
      dispatcher.runUntilIdle();
    }
    auto pictures = drain(*sink);
    ASSERT_EQ(pictures.size(), c.shown.size());
    for (std::size_t k = 0; k < pictures.size(); ++k) {
      EXPECT_EQ(pictures[k]->presentationTime, samples[c.shown[k]]->presentationTime);
    }
    auto s = test::statisticsFields(fresh->statisticsLine());
    // VT丢 equals sent minus shown: 3 - 2 = 1, 4 - 2 = 2 and 4 - 3 = 1 for the three cases.
    EXPECT_EQ(s["VT丢"], std::to_string(c.sent.size() - c.shown.size()));
    EXPECT_EQ(s["收帧"], std::to_string(c.sent.size()));
    EXPECT_EQ(s["解码出图"], std::to_string(c.shown.size()));
    EXPECT_EQ(s["失败"], "0");
    EXPECT_EQ(s["VT码"], "0");
  }
}

// A decoder that falls behind keeps only kMaxPendingSamples samples waiting, so whatever waits
// for its queue (the health check's statistics line) waits for a few pictures, not for the
// phone's whole stream. "积压丢" counts every sample that never reached the queue: the one that
// found it full and the samples that depend on it up to the next key frame.
TEST_F(VideoDecoderTest, ABacklogStaysBoundedAndWhatItDropsWaitsForTheNextKeyFrame) {
  const auto samples = samplesOf(*stream, parser);  // key frames at 0 and 4
  constexpr std::size_t kBound = VideoDecoder::kMaxPendingSamples;
  // Samples 0 to 3 follow the key frame at 0, so with at most four kept, every kept picture
  // decodes from a key frame.
  ASSERT_LE(kBound, 4u) << "the pictures kept below are samples 0 to kBound - 1";
  constexpr std::size_t kFlood = 600;  // 20 seconds of a 30 fps phone, the queue never running
  // The dispatcher never runs during the flood, so only the first kBound samples are admitted and
  // the other 600 - kBound are counted in 积压丢.
  for (std::size_t i = 0; i < kFlood; ++i) decoder->decode(samples[i % samples.size()], sink);
  EXPECT_EQ(dispatcher.pending(), kBound);
  auto s = stats();
  EXPECT_EQ(s["积压丢"], std::to_string(kFlood - kBound));
  // Nothing has run yet, so no sample has reached the decoder's queue work.
  EXPECT_EQ(s["收帧"], "0");

  dispatcher.runUntilIdle();
  auto pictures = drain(*sink);
  ASSERT_EQ(pictures.size(), kBound);
  for (std::size_t k = 0; k < kBound; ++k)
    EXPECT_EQ(pictures[k]->presentationTime, samples[k]->presentationTime);

  // The queue has room again, but the dropped samples' dependents still wait for a key frame.
  decoder->decode(samples[5], sink);
  dispatcher.runUntilIdle();
  EXPECT_EQ(sink->count(), 0);
  // Sample 5 is refused above because dropped samples left the decoder waiting for a key frame;
  // from sample 4 on each sample yields one picture, and 积压丢 grows by that one refused sample.
  for (std::size_t i = 4; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    decoder->decode(samples[i], sink);
    dispatcher.runUntilIdle();
    auto shown = drain(*sink);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NEAR(greyOf(*shown[0]), test::expectedGreyValue(levels[i]), 3) << "clean, not smeared";
  }
  s = stats();
  EXPECT_EQ(s["积压丢"], std::to_string(kFlood - kBound + 1));
  EXPECT_EQ(s["收帧"], std::to_string(kBound + 4));
  EXPECT_EQ(s["解码出图"], s["收帧"]);
  EXPECT_EQ(s["VT丢"], "0");
  EXPECT_EQ(s["等关键帧丢"], "0") << "what waited at the door never reached the queue";
  EXPECT_EQ(s["失败"], "0");
}

// With one buffer and the sink holding it, sample 1 fails allocation (失败 1, VT码 the allocation
// status); this failure does not make the decoder wait for a key frame, so sample 2 is still shown
// once the sink is drained.
TEST_F(VideoDecoderTest, APictureWithoutABufferIsCountedButDoesNotCloseTheGate) {
  auto samples = samplesOf(*stream, parser);
  auto fresh = VideoDecoder::make(
      dispatcher, [](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
        media::H264Decompressor::Options options;
        options.maxBuffers = 1;
        return media::H264Decompressor::create(format, options);
      });
  fresh->decode(samples[0], sink);
  fresh->decode(samples[1], sink);  // the sink still holds the only buffer
  dispatcher.runUntilIdle();
  auto s = test::statisticsFields(fresh->statisticsLine());
  EXPECT_EQ(s["失败"], "1");
  EXPECT_EQ(s["VT码"], std::to_string(media::VideoDecompressor::kStatusAllocationFailed));
  drain(*sink);
  fresh->decode(samples[2], sink);
  dispatcher.runUntilIdle();
  auto pictures = drain(*sink);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_NEAR(greyOf(*pictures[0]), test::expectedGreyValue(levels[2]), 3);
}

// A sink that refuses every buffer although it reports room.
class RefusingSink final : public media::SinkQueue {
 public:
  // Reports capacity 8 and count 0, yet every enqueue returns false.
  int capacity() const override { return 8; }
  int count() const override { return 0; }
  bool enqueue(SampleBufferPtr) override { return false; }
};

TEST_F(VideoDecoderTest, AFullOrRefusingSinkDropsTheNewestPicture) {
  auto samples = samplesOf(*stream, parser);
  auto small = std::make_shared<MemorySinkQueue>(2);
  // With capacity 2, pictures 0 and 1 stay and pictures 2 and 3 are counted 队列满: the newest
  // picture is dropped, not the oldest.
  for (std::size_t i = 0; i < 4; ++i) decoder->decode(samples[i], small);
  dispatcher.runUntilIdle();
  auto s = stats();
  EXPECT_EQ(s["解码出图"], "4");
  EXPECT_EQ(s["入队"], "2");
  EXPECT_EQ(s["队列满"], "2");
  EXPECT_EQ(s["水位"], "2");
  auto kept = drain(*small);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->presentationTime, samples[0]->presentationTime);
  EXPECT_EQ(kept[1]->presentationTime, samples[1]->presentationTime);

  // A refusal by the sink counts as 队列满 too; 水位 becomes 0 from the count the sink reports.
  decoder->decode(samples[4], std::make_shared<RefusingSink>());
  dispatcher.runUntilIdle();
  s = stats();
  EXPECT_EQ(s["入队"], "2");
  EXPECT_EQ(s["队列满"], "3");
  EXPECT_EQ(s["水位"], "0");
}

// feed enqueues the given picture stamped with the current host time; 连续同帧 shows the current run
// of repeats and its maximum.
TEST_F(VideoDecoderTest, FedPicturesAreStampedNowAndRunsOfIdenticalPicturesCounted) {
  auto black = PixelBuffer::create(64, 48);
  auto grey = PixelBuffer::create(64, 48);
  std::fill(grey->mutableBaseAddress(), grey->mutableBaseAddress() + grey->dataSize(), 0x80);
  struct Step {
    PixelBufferPtr picture;
    std::string run;
  };
  // Traced: three repeats of black raise the run to 3; grey resets it to 0 with the maximum kept
  // at 3; black after grey starts again at 0, then 1.
  const Step steps[] = {{black, "0/最大0"}, {black, "1/最大1"}, {black, "2/最大2"},
                        {black, "3/最大3"}, {grey, "0/最大3"},  {black, "0/最大3"},
                        {black, "1/最大3"}};
  for (const auto& step : steps) {
    const std::int64_t before = media::hostTimeNanos();
    decoder->feed(step.picture, sink);
    dispatcher.runUntilIdle();
    const std::int64_t after = media::hostTimeNanos();
    EXPECT_EQ(stats()["连续同帧"], step.run);
    auto fed = sink->dequeue();
    ASSERT_TRUE(fed);
    EXPECT_EQ(fed->imageBuffer(), step.picture) << "the picture itself, not a copy";
    EXPECT_GE(fed->presentationTime.value, before);
    EXPECT_LE(fed->presentationTime.value, after);
  }
  auto s = stats();
  // Fed pictures count only in 入队, not in 收帧 or 解码出图, but they still set the size shown.
  EXPECT_EQ(s["收帧"], "0");
  EXPECT_EQ(s["解码出图"], "0");
  EXPECT_EQ(s["入队"], "7");
  EXPECT_EQ(s["尺寸"], "64x48");
}

TEST_F(VideoDecoderTest, PictureFormatsAreCachedForTheEightMostRecentSizes) {
  // Feeds a picture width x 16 pixels and returns the format the decoder attached to it.
  auto formatOf = [&](int width) {
    decoder->feed(PixelBuffer::create(width, 16), sink);
    dispatcher.runUntilIdle();
    auto s = sink->dequeue();
    EXPECT_EQ(s->format->width, width);
    return s->format;
  };
  const auto first = formatOf(100);
  const auto second = formatOf(200);
  EXPECT_NE(first, second);
  EXPECT_EQ(formatOf(100), first) << "an earlier size reuses its format";
  // Using 100 again made it most recent; seven newer sizes leave it eighth, still cached and the
  // same object.
  for (int w = 201; w <= 207; ++w) formatOf(w);  // 100 is now the eighth most recent
  EXPECT_EQ(formatOf(100), first);
  // Eight newer sizes push 100 out, so a new format object is built for it.
  for (int w = 301; w <= 308; ++w) formatOf(w);  // eight newer sizes push 100 out
  EXPECT_NE(formatOf(100), first);
}

// Breaks the decompressor's contract: keeps the output handler and answers after decode()
// returned, from wherever the test calls it.
class LateDecompressor final : public media::VideoDecompressor {
 public:
  // Keeps the handler and returns OK without producing a picture, so the test can call the handler
  // later from outside the decode queue.
  int decode(const media::SampleBuffer&, std::uint32_t&, const OutputHandler& output) override {
    late = output;
    return kStatusOK;
  }
  OutputHandler late;
};

TEST_F(VideoDecoderTest, WorkOffItsQueuesStopsWhereQueueChecksAreBuiltIn) {
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  // The threadsafe style re-runs the test binary for each death test, so the dispatcher's threads
  // are not forked mid-state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LateDecompressor* session = nullptr;
  // The decoder owns the session; the test keeps a raw pointer to reach its stored handler.
  auto late = VideoDecoder::make(dispatcher, [&](const media::VideoFormat&) {
    auto made = std::make_unique<LateDecompressor>();
    session = made.get();
    return made;
  });
  auto samples = samplesOf(*stream, parser);
  late->decode(samples[0], sink);
  dispatcher.runUntilIdle();
  ASSERT_TRUE(session && session->late);
  // A picture the decompressor delivers after decode() returned, off the decode queue.
  EXPECT_DEATH(session->late(0, 0, PixelBuffer::create(16, 16), samples[0]->presentationTime),
               "VideoDecoder::handleDecodedFrame.* must run on queue "
               "\"orvanta\\.virtualcam\\.decode\"");
  // A sample handed in by another caller than the main queue (here the black-frame timer's).
  EXPECT_DEATH(
      {
        late->queue()->async([&] { late->decode(samples[1], sink); });
        dispatcher.runUntilIdle();
      },
      "VideoDecoder::decode.* must run on queue \"main\"");
}

TEST(VideoDecoderHashes, SampledPictureHashReadsAbout4096Bytes) {
  const std::uint8_t a = 'a';
  EXPECT_EQ(sampledPictureHash(&a, 1), 0xAF63DC4C8601EC8Cull);  // FNV-1a 64 of "a"

  std::vector<std::uint8_t> small(4096, 7);
  const auto smallHash = sampledPictureHash(small.data(), small.size());
  small[4095] = 8;
  // With 4,096 bytes, a change in the last byte changes the hash.
  EXPECT_NE(sampledPictureHash(small.data(), small.size()), smallHash) << "every byte of 4,096";

  std::vector<std::uint8_t> large(8192, 7);
  const auto largeHash = sampledPictureHash(large.data(), large.size());
  // For 8,192 bytes, changes at odd offsets 1 and 8191 leave the hash as it was while offset 8190
  // changes it, fitting a read of every second byte (8192 / 4096 = 2).
  large[1] = 9;
  large[8191] = 9;
  EXPECT_EQ(sampledPictureHash(large.data(), large.size()), largeHash)
      << "odd bytes of 8,192 unread";
  large[8190] = 9;
  EXPECT_NE(sampledPictureHash(large.data(), large.size()), largeHash);
}

TEST(VideoDecoderHashes, SessionKeyNamesSizeAndEachParameterSet) {
  media::VideoFormat format;
  format.codec = media::VideoFormat::Codec::h264;
  format.width = 1280;
  format.height = 720;
  // With no parameter sets, the key is just width x height.
  EXPECT_EQ(videoSessionKey(format), "1280x720");
  // Each set appends "-" and its length and hash in decimal: {'a'} gives "-1:...", the empty set
  // "-0:...".
  format.parameterSets = {{'a'}, {}};
  // 32-bit FNV-1a of "a" is 0xE40C292C; of nothing, the offset basis.
  EXPECT_EQ(videoSessionKey(format), "1280x720-1:3826002220-0:2166136261");
}

TEST(VideoDecoderHashes, FourCCString) {
  // The cases cover codes shown as four characters, codes shown as decimal numbers and codes shown
  // as empty text.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x42475241, "BGRA"},       {0x34323076, "420v"}, {32, "32"},
      {0x7F414141, "2134982977"}, {0x80414141, ""},     {0x414141FF, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(fourCCString(code), text) << code;
}

TEST_F(VideoDecoderTest, RequestsAfterTheDecoderIsGoneDoNothing) {
  auto samples = samplesOf(*stream, parser);
  decoder->decode(samples[0], sink);
  decoder->feed(PixelBuffer::create(8, 8), sink);
  decoder->reset();
  // Destroys the test's decoder (the shared_ptr reset, unlike decoder->reset() above) before its
  // queued work runs, and that work then enqueues nothing.
  decoder.reset();
  dispatcher.runUntilIdle();
  EXPECT_EQ(sink->count(), 0);
}

TEST(VideoDecoderLog, WritesTheDecoderLineWhateverTheSwitches) {
  test::TempDir dir;
  Environment env;
  env.defaults = std::make_shared<MemoryDefaults>();
  env.paths = test::pathsUnder(dir.path());
  // Points the environment at a temporary directory so the log file is created there; the process
  // environment is restored at the end.
  setEnvironment(env);
  // The switch file must be absent, so the lines below prove decoder lines are written without it.
  ASSERT_FALSE(std::filesystem::exists(env.paths.resolve("/tmp/orvanta-log-on")));

  VideoDecoder::log("建样本失败 status=-12743");
  VideoDecoder::log("second");
  std::ifstream in(CameraLog::diagLogURL());
  std::stringstream content;
  content << in.rdbuf();
  // Each line holds a UTC timestamp, the [decoder] tag and the message; the second line's
  // timestamp is matched loosely.
  const std::regex expected(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] \[decoder\] 建样本失败 status=-12743\n)"
      R"(\[[^\]]+\] \[decoder\] second\n)");
  EXPECT_TRUE(std::regex_match(content.str(), expected)) << content.str();
  setEnvironment(Environment::fromProcess());
}

}  // namespace
}  // namespace orvanta
