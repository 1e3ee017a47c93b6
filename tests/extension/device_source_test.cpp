// The camera extension's device, streams and frame path, driven in process on the virtual
// clock: a fake host plays the framework and its clients.
#include "extension/device_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "extension/provider_source.h"
#include "extension/stream_sources.h"
#include "platform/dispatch_check.h"
#include "test_support/camera_fakes.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
using namespace std::chrono_literals;
using Level = SystemLogger::Level;

namespace {

// A flat picture of blue, green and red `value` and the given alpha (the app's pictures are
// opaque; another program's may not be).
media::SampleBufferPtr pictureSample(int width, int height, std::uint8_t value = 0x40,
                                     std::uint8_t alpha = 255) {
  auto b = media::PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = b->mutableBaseAddress() + std::size_t(y) * b->bytesPerRow();
    for (int x = 0; x < width; ++x) {
      // Every pixel gets the same four bytes in blue, green, red, alpha order, so a fitted copy of
      // this picture is flat too; value 0 with alpha 0 gives the all-zero black that the opacity
      // cases look for.
      const std::uint8_t pixel[4] = {value, value, value, alpha};
      std::memcpy(row + 4 * std::size_t(x), pixel, 4);
    }
  }
  auto s = std::make_shared<media::SampleBuffer>();
  s->format = media::VideoFormat::forPixels(width, height, media::kPixelFormatBGRA);
  s->data = b;
  s->presentationTime = media::MediaTime::make(5, 1);  // never passed on
  return s;
}

// Each test gets one device built from a context whose ext.log is written through a queue of the
// manual dispatcher, with both streams attached to one fake host on the callback queue. Nothing
// queued runs until the test drives the dispatcher.
class DeviceSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.dispatcher = dispatcher;
    context.systemLog = syslog;
    context.fileLog = ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"), logFile());
    context.service.registry = dir.path() / "cmio";
    // Fatal reports are collected rather than ending the process, so a test can check that exactly
    // one came (the provider test) or that none did.
    context.fatal = [this](const std::string& m) { fatals.push_back(m); };
    device = OrvantaDeviceSource::create(kDeviceName, context);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null device.
    ASSERT_TRUE(device);
    host = std::make_shared<test::FakeStreamHost>(callbackQueue);
    // Both streams share one host: host->sent() holds what went out to readers, and the host's
    // waiting consume requests are the sink's.
    device->streamSource->stream->attach(host);
    device->streamSink->stream->attach(host);
  }
  void TearDown() override {
    // Cancels the black-frame timer so that the final runUntilIdle only flushes work already
    // queued, such as log writes, with no further ticks.
    if (device && device->timer) device->timer->cancel();
    dispatcher->runUntilIdle();
  }

  std::filesystem::path logFile() const { return dir.path() / "ext.log"; }
  // ext.log's messages so far, without their time stamps.
  std::vector<std::string> extLines() {
    // Log writes reach the file only once the dispatcher runs the "orvanta.ext.log" queue, so the
    // file is read after running it.
    dispatcher->runUntilIdle();
    std::vector<std::string> lines;
    std::ifstream in(logFile());
    std::string line;
    // A bracketed date and time with a +0000 offset and one trailing space. A line without it
    // fails the EXPECT but is still kept, unchanged, because regex_replace with no match returns
    // the input.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] )");
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      lines.push_back(std::regex_replace(line, stamp, ""));
    }
    return lines;
  }
  std::vector<std::string> extLinesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : extLines()) {
      // rfind with position 0 can only match at the start, so this is a starts-with test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // Each call authorises the reader and starts the source once. The device counts starts, so two
  // calls need two stops before the timer goes, as the timer test shows.
  void startReader() {
    ASSERT_TRUE(device->streamSource->authorizedToStartStream(reader));
    device->streamSource->startStream();
  }
  // Unlike startReader, this runs the dispatcher, so the sink's first consume request is already
  // waiting at the host when it returns.
  void startSink(const cmio::ClientPtr& client) {
    ASSERT_TRUE(device->streamSink->authorizedToStartStream(client));
    device->streamSink->startStream();
    dispatcher->runUntilIdle();
  }
  // Answers the waiting consume request with `sample` and lets everything run.
  void feed(media::SampleBufferPtr sample, std::uint64_t seq = 1) {
    // Fails the test if the host has no waiting request to answer. seq is the value the host later
    // reports in notified(): feeding with seq 10, 20, 30, 40 yields exactly those.
    ASSERT_TRUE(host->answer(std::move(sample), seq));
    dispatcher->runUntilIdle();
  }
  // Goes through the source stream's property setter, the same path a client takes, so the
  // device's fallback for bad indices applies.
  void chooseFormat(std::int64_t index) {
    device->streamSource->setStreamProperties({{cmio::Property::streamActiveFormatIndex, index}});
  }

  // Declared first, so it is destroyed last, after the device and the file log that write into it.
  test::TempDir dir;
  std::shared_ptr<dispatch::ManualDispatcher> dispatcher =
      std::make_shared<dispatch::ManualDispatcher>();
  dispatch::QueuePtr callbackQueue = dispatcher->makeQueue("callback");
  std::shared_ptr<test::CapturingLogger> syslog = std::make_shared<test::CapturingLogger>();
  ExtensionContext context;
  std::vector<std::string> fatals;
  std::shared_ptr<OrvantaDeviceSource> device;
  std::shared_ptr<test::FakeStreamHost> host;
  // Two clients with distinct IDs, so log lines and the sink's takeover checks can tell them
  // apart. The writer plays the app feeding the sink, and the reader plays a program watching the
  // source.
  cmio::ClientPtr writer =
      std::make_shared<cmio::ExtensionClient>("AAAAAAAA-0000-4000-8000-000000000001", 11);
  cmio::ClientPtr reader =
      std::make_shared<cmio::ExtensionClient>("BBBBBBBB-0000-4000-8000-000000000002", 12);
};

TEST_F(DeviceSourceTest, DeviceStreamsAndFormatsAreFixed) {
  EXPECT_EQ(device->device->localizedName(), "Orvanta Camera");
  EXPECT_EQ(device->device->deviceID(), "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE");
  EXPECT_EQ(device->device->legacyDeviceID(), "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE");
  const auto& streams = device->device->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->localizedName(), "Orvanta.Video");
  EXPECT_EQ(streams[0]->direction(), cmio::StreamDirection::source);
  EXPECT_EQ(streams[1]->localizedName(), "Orvanta.Video.Sink");
  EXPECT_EQ(streams[1]->direction(), cmio::StreamDirection::sink);

  // The five source formats in order: landscape, 4:3, 3:4, portrait and square. Each has a single
  // fixed 1/30 s frame duration.
  const std::pair<int, int> expected[] = {
      {1280, 720}, {960, 720}, {720, 960}, {720, 1280}, {720, 720}};
  auto formats = device->streamSource->formats();
  ASSERT_EQ(formats.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(formats[i].formatDescription->width, expected[i].first);
    EXPECT_EQ(formats[i].formatDescription->height, expected[i].second);
    EXPECT_EQ(formats[i].formatDescription->pixelFormat, 0x42475241u);
    EXPECT_EQ(formats[i].minFrameDuration, media::MediaTime::make(1, 30));
    EXPECT_EQ(formats[i].maxFrameDuration, media::MediaTime::make(1, 30));
    EXPECT_TRUE(formats[i].validFrameDurations.empty());
  }
  auto sinkFormats = device->streamSink->formats();
  ASSERT_EQ(sinkFormats.size(), 1u);
  EXPECT_EQ(sinkFormats[0].formatDescription->width, 1280);

  // Stream identifiers are new with every device; the device identifier is not.
  auto again = OrvantaDeviceSource::create(kDeviceName, context);
  EXPECT_NE(again->streamSource->stream->streamID(), device->streamSource->stream->streamID());
  EXPECT_NE(again->streamSink->stream->streamID(), device->streamSink->stream->streamID());
  EXPECT_EQ(again->device->deviceID(), device->device->deviceID());

  // front() is still the fixture's device line, because the second device created above logs after
  // it.
  EXPECT_EQ(extLines().front(), "device init: Orvanta Camera 格式数=5 日志=" + logFile().string());
  ASSERT_FALSE(syslog->withPrefix("device init").empty());
  EXPECT_EQ(syslog->withPrefix("device init")[0].text,
            "device init Orvanta Camera formats=5 log=" + logFile().string());
  EXPECT_TRUE(fatals.empty());
}

TEST_F(DeviceSourceTest, PropertiesAnswerOnlyWhatIsAsked) {
  using cmio::Property;
  auto d = device->deviceProperties({Property::deviceTransportType, Property::deviceModel});
  ASSERT_TRUE(d);
  EXPECT_EQ(cmio::integerValue(*d, Property::deviceTransportType), 0x76697274);
  EXPECT_EQ(cmio::stringValue(*d, Property::deviceModel), "Orvanta Virtual Camera");
  // Asking the device for a stream property gives an empty answer, not a failure.
  EXPECT_TRUE(device->deviceProperties({Property::streamFrameDuration})->empty());
  // The set call reports success although the model stays as it was, as the next check shows.
  EXPECT_TRUE(device->setDeviceProperties({{Property::deviceModel, std::string("other")}}));
  EXPECT_EQ(
      cmio::stringValue(*device->deviceProperties({Property::deviceModel}), Property::deviceModel),
      "Orvanta Virtual Camera");

  auto& source = *device->streamSource;
  EXPECT_TRUE(source.streamProperties({Property::streamSinkBufferQueueSize})->empty());
  auto s = source.streamProperties({Property::streamFrameDuration});
  EXPECT_EQ(cmio::timeValue(*s, Property::streamFrameDuration), media::MediaTime::make(1, 30));

  auto& sink = *device->streamSink;
  EXPECT_EQ(sink.availableProperties().size(), 6u);
  // The sink accepts format index 3 yet keeps reporting 0; it has only one format.
  EXPECT_TRUE(sink.setStreamProperties({{Property::streamActiveFormatIndex, 3}}));
  auto k = sink.streamProperties(sink.availableProperties());
  EXPECT_EQ(cmio::integerValue(*k, Property::streamActiveFormatIndex), 0);
  EXPECT_EQ(cmio::integerValue(*k, Property::streamSinkBufferQueueSize), 3);
  EXPECT_EQ(cmio::integerValue(*k, Property::streamSinkBuffersRequiredForStartup), 1);
  // EXPECT_FALSE on these values passes whether they read as zero or are absent.
  EXPECT_FALSE(cmio::integerValue(*k, Property::streamSinkBufferUnderrunCount));
  EXPECT_FALSE(cmio::integerValue(*k, Property::streamSinkEndOfData));
  EXPECT_TRUE(sink.streamProperties({})->empty());
}

TEST_F(DeviceSourceTest, ProviderNamesItsMakerAndRefusesASecondDevice) {
  auto provider = OrvantaProviderSource::create(callbackQueue, context);
  ASSERT_TRUE(provider);
  using cmio::Property;
  auto p = provider->providerProperties({Property::providerManufacturer});
  EXPECT_EQ(cmio::stringValue(*p, Property::providerManufacturer), "Orvanta");
  EXPECT_TRUE(provider->providerProperties({Property::deviceModel})->empty());
  // connect and an empty property set both succeed for an ordinary client.
  EXPECT_TRUE(provider->connect(reader));
  EXPECT_TRUE(provider->setProviderProperties({}));

  // A second provider in the same context, while the first is still running, cannot add its
  // device. create returns null and the failure comes through context.fatal with a fixed prefix.
  EXPECT_FALSE(OrvantaProviderSource::create(callbackQueue, context));
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].rfind("Failed to add device: ", 0), 0u) << fatals[0];
  // Stops the first provider's service before the fixture is torn down.
  provider->provider->stopService();
}

TEST_F(DeviceSourceTest, FormatChoiceIsSharedAndLogged) {
  struct Case {
    std::int64_t requested;
    std::int64_t chosen;
    const char* size;
  };
  // Out-of-range requests (5, 99, -1) fall back to index 0, and the log keeps the requested index
  // next to the chosen size. Requesting 99, for example, logs "index=99 -> 1280x720".
  const Case cases[] = {{4, 4, "720x720"},  {2, 2, "720x960"},   {5, 0, "1280x720"},
                        {3, 3, "720x1280"}, {99, 0, "1280x720"}, {-1, 0, "1280x720"},
                        {1, 1, "960x720"},  {0, 0, "1280x720"}};
  for (const auto& c : cases) {
    chooseFormat(c.requested);
    // The device's shared index and the source stream's own answer must agree after every set.
    EXPECT_EQ(device->activeFormatIndex, c.chosen) << c.requested;
    EXPECT_EQ(device->streamSource->activeFormatIndex(), c.chosen);
    auto lines = extLinesStarting("source 选格式");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("source 选格式 index={} -> {}", c.requested, c.size));
    auto sys = syslog->withPrefix("source format");
    EXPECT_EQ(sys.back().text, fmt::format("source format index={} {}", c.requested, c.size));
    // Format choices reach the system log at the default level, not at debug.
    EXPECT_EQ(sys.back().level, Level::defaultLevel);
  }
  // A frame duration alone changes nothing and logs nothing.
  auto before = extLines().size();
  device->streamSource->setStreamProperties(
      {{cmio::Property::streamFrameDuration, media::MediaTime::make(1, 15)}});
  EXPECT_EQ(extLines().size(), before);
}

TEST_F(DeviceSourceTest, ReadersKeepTheBlackFrameTimerAlive) {
  startReader();
  startReader();
  EXPECT_EQ(device->streamingCounter, 2u);
  auto timer = device->timer;
  ASSERT_TRUE(timer);
  device->streamSource->stopStream();
  EXPECT_EQ(device->streamingCounter, 1u);
  // A second start does not replace the timer; the same object stays while any reader remains.
  EXPECT_EQ(device->timer, timer);
  device->streamSource->stopStream();
  EXPECT_EQ(device->streamingCounter, 0u);
  EXPECT_FALSE(device->timer);
  EXPECT_TRUE(timer->isCancelled());
  // A stop with the counter already at zero must leave it at zero rather than wrap the unsigned
  // value.
  device->streamSource->stopStream();
  EXPECT_EQ(device->streamingCounter, 0u);

  dispatcher->advance(1s);
  EXPECT_TRUE(host->sent().empty()) << "no reader, no black frames";

  auto lines = extLines();
  ASSERT_FALSE(lines.empty());
  // After the device init line, the expected lines show the third, surplus stopStream logged like
  // the others, although it changes nothing.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          lines.front(), "source authorizedToStartStream client=" + reader->clientID(),
          "source startStream", "source authorizedToStartStream client=" + reader->clientID(),
          "source startStream", "source stopStream", "source stopStream", "source stopStream"}));
  EXPECT_EQ(syslog->withPrefix("source authorizedToStart client=")[0].text,
            "source authorizedToStart client=" + reader->clientID());
  // stopStream is written only to ext.log, never to the system log.
  EXPECT_TRUE(syslog->withPrefix("source stopStream").empty());
}

TEST_F(DeviceSourceTest, BlackFramesAtThirtyASecondWhileNothingWrites) {
  chooseFormat(4);
  startReader();
  dispatcher->advance(1s);
  auto sent = host->sent();
  // At 1/30 s per tick, one second gives 30 frames, or 31 depending on how the ticks line up with
  // the window.
  EXPECT_GE(sent.size(), 30u);
  EXPECT_LE(sent.size(), 31u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(s.height, 720);
    EXPECT_TRUE(s.opaqueBlack) << "black frames are opaque black, for readers that honour alpha";
    // Black frames carry no duration, while forwarded pictures carry 1/30 s (see the pass-through
    // test).
    EXPECT_FALSE(s.duration.isValid());
  }
  EXPECT_EQ(device->blackFramesSent, std::int64_t(sent.size()));
  EXPECT_EQ(device->forwardedFrames, 0);
  // Only the first three black frames are written to ext.log; the rest are counted in
  // blackFramesSent alone.
  EXPECT_EQ(extLinesStarting("black #"),
            (std::vector<std::string>{"black #1 idx=4", "black #2 idx=4", "black #3 idx=4"}));

  // While the sink runs, the ticks ask for nothing.
  startSink(writer);
  auto count = host->sent().size();
  dispatcher->advance(500ms);
  EXPECT_EQ(host->sent().size(), count);
  // When it stops again, black frames resume at the next tick.
  device->streamSink->stopStream();
  // 40 ms is longer than one tick of about 33 ms, so at least one tick falls inside it.
  dispatcher->advance(40ms);
  EXPECT_GT(host->sent().size(), count);
}

TEST_F(DeviceSourceTest, AtMostFiveBlackFramesAreOutAtOnce) {
  host->holdSent = true;  // a reader that keeps every picture
  startReader();
  dispatcher->advance(1s);
  // With every picture held, the active format's pool (index 0) has five buffers out, and later
  // ticks send nothing.
  EXPECT_EQ(host->sent().size(), 5u);
  EXPECT_EQ(device->bufferPools[0]->inUse(), 5u);
  host->releaseSent();
  dispatcher->advance(100ms);
  EXPECT_GT(host->sent().size(), 5u);
  // Once the pictures are released the buffers are reused, and the number out never goes above
  // five.
  EXPECT_LE(device->bufferPools[0]->inUse(), 5u);
}

TEST_F(DeviceSourceTest, OnlyTheNewestWaitingFrameIsSent) {
  startReader();
  startSink(writer);
  auto first = pictureSample(1280, 720, 1);
  auto second = pictureSample(1280, 720, 2);
  auto third = pictureSample(1280, 720, 3);
  // The weak pointer lets the test see whether the second picture was freed without keeping it
  // alive.
  std::weak_ptr<media::PixelBuffer> secondPicture = second->imageBuffer();
  bool inFirstSend = true;
  // onSend runs while the host is sending a frame, which here is during the first send only.
  host->onSend = [&](const media::SampleBufferPtr&) {
    if (!inFirstSend) return;
    inFirstSend = false;
    // Two frames arrive while the first is being sent.
    device->enqueueLatest(std::exchange(second, nullptr));
    device->enqueueLatest(third);
  };
  device->enqueueLatest(first);
  dispatcher->runUntilIdle();
  auto sent = host->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].picture, first->imageBuffer().get());
  EXPECT_EQ(sent[1].picture, third->imageBuffer().get());
  EXPECT_TRUE(secondPicture.expired()) << "the replaced frame is let go of, unsent";
  // The count is of frames actually sent, 2, not of the 3 enqueued.
  EXPECT_EQ(device->forwardedFrames, 2);
}

TEST_F(DeviceSourceTest, MatchingPicturesPassThroughOthersAreFitted) {
  startReader();
  startSink(writer);
  auto picture = pictureSample(1280, 720);
  feed(picture);
  auto sent = host->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].picture, picture->imageBuffer().get()) << "no copy for the active format";
  EXPECT_EQ(sent[0].duration, media::MediaTime::make(1, 30));
  // 5'000'000'000 ns is the 5 s presentation time that pictureSample sets.
  EXPECT_NE(sent[0].hostTime, 5'000'000'000u) << "stamped anew with the host clock";

  // Switching to 720x720 forces a fitted copy of the 1280x720 picture.
  chooseFormat(4);
  feed(picture, 2);
  sent = host->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].picture, picture->imageBuffer().get());
  EXPECT_EQ(sent[1].width, 720);
  EXPECT_EQ(sent[1].height, 720);

  // A sample without a picture is consumed and dropped without a trace.
  auto empty = std::make_shared<media::SampleBuffer>();
  feed(empty, 3);
  EXPECT_EQ(host->sent().size(), 2u);
  // All three samples count as consumed, including the one with no picture, and that one is not a
  // fit failure.
  EXPECT_EQ(device->consumedFrames, 3);
  EXPECT_EQ(device->fitFailures, 0);
}

// Readers get opaque pictures whatever alpha the writer's pictures carry: a reader that honours
// alpha would show an all-zero black as transparent.
TEST_F(DeviceSourceTest, ReadersGetOpaquePicturesWhateverTheSinkHandsOver) {
  struct Case {
    const char* what;
    std::int64_t format;
    std::uint8_t value, alpha;
    bool passesThrough;  // the very same picture goes out
    bool black;          // what goes out is opaque black
  };
  // Only an opaque picture of the active size goes out as the very same buffer. A transparent one
  // of that size is replaced by an opaque picture, and all-zero black comes out as opaque black at
  // either size.
  const Case cases[] = {
      {"an opaque picture of the active size", 0, 0x40, 255, true, false},
      {"a black picture, all zero", 0, 0, 0, false, true},
      {"a transparent picture of the active size", 0, 0x40, 0, false, false},
      {"an all-zero black picture fitted into another size", 4, 0, 0, false, true},
      {"a transparent picture fitted into another size", 4, 0x40, 0x80, false, false},
  };
  startReader();
  startSink(writer);
  // seq counts the feeds, so after each case exactly seq frames must have been sent.
  std::uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    chooseFormat(c.format);
    auto picture = pictureSample(1280, 720, c.value, c.alpha);
    feed(picture, ++seq);
    const auto sent = host->sent();
    ASSERT_EQ(sent.size(), seq);
    EXPECT_EQ(sent.back().picture == picture->imageBuffer().get(), c.passesThrough);
    EXPECT_TRUE(sent.back().opaque);
    EXPECT_EQ(sent.back().opaqueBlack, c.black);
  }
  EXPECT_EQ(device->fitFailures, 0);
}

TEST_F(DeviceSourceTest, AnIndexAtOrPastTheLastFormatUsesTheLastOne) {
  // The index is shared and written by whoever sets it; the frame path reads it unchecked and
  // must stay inside its tables whatever it holds.
  struct Case {
    std::int64_t index;
    int width, height;
  };
  // Index -3 yields the first format's size, and any index from 4 up yields the last format's
  // size.
  const Case cases[] = {{4, 720, 720}, {5, 720, 720}, {1000, 720, 720}, {-3, 1280, 720}};
  startReader();
  startSink(writer);
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Writes the shared index directly, bypassing the setter's fallback, so the frame path sees
    // the raw value.
    device->activeFormatIndex = c.index;
    const auto before = host->sent().size();
    feed(pictureSample(640, 480), seq++);  // fitted
    // Black frames go out only while the sink is stopped, so sinkStarted is cleared just for this
    // request and set back before the next feed.
    device->sinkStarted = false;
    device->requestBlackFrame();
    dispatcher->runUntilIdle();
    device->sinkStarted = true;
    auto sent = host->sent();
    // Each case sends one fitted picture and one black frame, and both must have the case's size.
    ASSERT_EQ(sent.size(), before + 2);
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].width, c.width);
      EXPECT_EQ(sent[i].height, c.height);
    }
  }
  EXPECT_EQ(device->fitFailures, 0);
  bool ran = false;
  // fit must run on the send queue (see the last test), so the direct calls are queued there.
  device->sendQueue->async([&] {
    auto picture = pictureSample(640, 480);
    // Given the last index, fit succeeds; given one past the end, it fails, so fit checks its own
    // bound.
    EXPECT_TRUE(device->fit(*picture->imageBuffer(), camOutputFormats.size() - 1));
    EXPECT_FALSE(device->fit(*picture->imageBuffer(), camOutputFormats.size()));
    ran = true;
  });
  dispatcher->runUntilIdle();
  EXPECT_TRUE(ran);
}

TEST_F(DeviceSourceTest, WithoutReadersSinkFramesAreCountedAndAcknowledged) {
  startSink(writer);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) feed(pictureSample(640, 480), seq * 10);
  EXPECT_EQ(device->consumedFrames, 4);
  EXPECT_TRUE(host->sent().empty());
  EXPECT_EQ(host->notified(), (std::vector<std::uint64_t>{10, 20, 30, 40}));
  EXPECT_EQ(host->waitingConsumes(), 1u) << "the loop re-arms after every buffer";
  // With no readers (consumers=0), only the first three consume lines are written.
  EXPECT_EQ(extLinesStarting("consume #"),
            (std::vector<std::string>{"consume #1 consumers=0 sinkOn=true format=0",
                                      "consume #2 consumers=0 sinkOn=true format=0",
                                      "consume #3 consumers=0 sinkOn=true format=0"}));
  EXPECT_EQ(extLinesStarting("sink stream"), (std::vector<std::string>{"sink stream started"}));
  ASSERT_EQ(syslog->withPrefix("sink stream started").size(), 1u);
  // The sink start reaches the system log once, at debug level.
  EXPECT_EQ(syslog->withPrefix("sink stream started")[0].level, Level::debug);
}

TEST_F(DeviceSourceTest, TheConsumeLoopEndsInsteadOfSpinning) {
  // Starting without any authorised client starts nothing.
  device->streamSink->startStream();
  EXPECT_EQ(host->waitingConsumes(), 0u);
  ASSERT_EQ(syslog->withPrefix("sink startStream").size(), 1u);
  // A start with no authorised client is logged as an error, once.
  EXPECT_EQ(syslog->withPrefix("sink startStream")[0].text, "sink startStream 缺少 client");
  EXPECT_EQ(syslog->withPrefix("sink startStream")[0].level, Level::error);

  startSink(writer);
  // An error that says nothing about the client: asked again at once, same client.
  ASSERT_TRUE(host->answer(nullptr, 0, cmio::Error{cmio::Error::Code::invalid, "odd"}));
  dispatcher->runUntilIdle();
  EXPECT_EQ(host->waitingConsumes(), 1u);
  EXPECT_EQ(host->waitingClient(), writer);

  // A client that has gone: the loop ends rather than asking again and again.
  ASSERT_TRUE(host->answer(nullptr, 0, cmio::Error{cmio::Error::Code::clientGone, "gone"}));
  dispatcher->runUntilIdle();
  EXPECT_EQ(host->waitingConsumes(), 0u);
  device->streamSink->stopStream();  // the rest of its leaving

  // Restarting for the same running client changes nothing; another client takes over and the
  // first one's loop ends with its next answer.
  startSink(writer);
  EXPECT_EQ(host->waitingConsumes(), 1u);
  startSink(writer);
  EXPECT_EQ(host->waitingConsumes(), 1u);
  startSink(reader);
  EXPECT_EQ(host->waitingConsumes(), 2u);
  feed(pictureSample(64, 64));  // the writer's answer
  // The writer's loop has ended after its answer, leaving one request, the reader's.
  EXPECT_EQ(host->waitingConsumes(), 1u);
  EXPECT_EQ(host->waitingClient(), reader);

  // Stopped: the outstanding request's answer ends the loop.
  device->streamSink->stopStream();
  feed(pictureSample(64, 64));
  EXPECT_EQ(host->waitingConsumes(), 0u);
  // Once the stopped sink's last answer arrives, the loop stops asking and sinkStarted reads
  // false.
  EXPECT_FALSE(device->sinkStarted);
  EXPECT_EQ(device->streamSink->client, reader) << "a stop keeps the authorised client";
  EXPECT_EQ(extLinesStarting("sink stream stopped").size(), 2u);
}

TEST_F(DeviceSourceTest, LogLinesFollowTheirRateLimits) {
  startReader();
  startSink(writer);
  auto picture = pictureSample(1280, 720);
  for (std::uint64_t n = 1; n <= 180; ++n) feed(picture, n);
  EXPECT_EQ(device->forwardedFrames, 180);
  // Forward lines are written for the first five frames, then for every 60th.
  EXPECT_EQ(extLinesStarting("forward #"),
            (std::vector<std::string>{
                "forward #1 尺寸=1280x720 耗时=0ms", "forward #2 尺寸=1280x720 耗时=0ms",
                "forward #3 尺寸=1280x720 耗时=0ms", "forward #4 尺寸=1280x720 耗时=0ms",
                "forward #5 尺寸=1280x720 耗时=0ms", "forward #60 尺寸=1280x720 耗时=0ms",
                "forward #120 尺寸=1280x720 耗时=0ms", "forward #180 尺寸=1280x720 耗时=0ms"}));
  auto consume = extLinesStarting("consume #");
  ASSERT_EQ(consume.size(), 5u);
  // Consume lines are written for the first three frames, then for every 90th: #90 and #180.
  EXPECT_EQ(consume[3], "consume #90 consumers=1 sinkOn=true format=0");
  EXPECT_EQ(consume[4], "consume #180 consumers=1 sinkOn=true format=0");
  auto forwardSys = syslog->withPrefix("forward #");
  // The system log gets only the first three forward lines.
  ASSERT_EQ(forwardSys.size(), 3u);
  EXPECT_EQ(forwardSys[2].text, "forward #3 1280x720 cost=0ms");
}

TEST_F(DeviceSourceTest, FramesThatCannotBeFittedAreCountedAndDropped) {
  host->holdSent = true;  // the reader keeps every fitted picture: the pool runs dry
  chooseFormat(4);
  startReader();
  // The sink is set up by hand instead of through startSink: sinkStarted is forced on so no black
  // frames take pool buffers, and the first consume request is issued directly for the writer.
  device->streamSink->authorizedToStartStream(writer);
  device->sinkStarted = true;  // no black frames in between
  device->consumeClientID = writer->clientID();
  device->consumeBuffer(writer);
  // None of the fitted pictures come back, so the first kPoolCapacity fits succeed and the last
  // three find the pool empty.
  for (std::uint64_t n = 1; n <= kPoolCapacity + 3; ++n) feed(pictureSample(1280, 720), n);
  EXPECT_EQ(host->sent().size(), kPoolCapacity);
  EXPECT_EQ(device->fitFailures, 3);
  EXPECT_EQ(extLinesStarting("缓冲池取块失败").size(), 3u);
  // Each pool failure is logged with the status the pool returned.
  EXPECT_EQ(extLinesStarting("缓冲池取块失败")[0], "缓冲池取块失败 status=-6689");
  auto lines = extLinesStarting("fit 失败");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "fit 失败 累计=1 源=1280x720 格式=1111970369 目标=720x720");
  auto sys = syslog->withPrefix("fit failed");
  ASSERT_EQ(sys.size(), 3u);
  EXPECT_EQ(sys[2].text, "fit failed 3 src=1280x720 fmt=1111970369");
  // Fit failures reach the system log at error level, each with its running count.
  EXPECT_EQ(sys[2].level, Level::error);
}

TEST_F(DeviceSourceTest, StatisticsComeEveryTwoSecondsOfSinkFrames) {
  startSink(writer);
  feed(pictureSample(64, 64), 1);
  EXPECT_TRUE(syslog->withPrefix("stats").empty());
  // At 1900 ms after the first frame, two seconds have not yet passed.
  dispatcher->advance(1900ms);
  feed(pictureSample(64, 64), 2);
  EXPECT_TRUE(syslog->withPrefix("stats").empty());
  dispatcher->advance(100ms);
  EXPECT_TRUE(syslog->withPrefix("stats").empty()) << "only a consumed frame reports";
  // This frame comes two seconds after the first, so it carries the one report.
  feed(pictureSample(64, 64), 3);
  auto stats = syslog->withPrefix("stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].text, "stats sink=3/0 consumers=0 sinkOn=true format=0 slow=0 fitFail=0");
  feed(pictureSample(64, 64), 4);
  // The next report waits for another two seconds of sink frames.
  EXPECT_EQ(syslog->withPrefix("stats").size(), 1u);
}

TEST_F(DeviceSourceTest, SendingOffTheSendQueueStopsWhereQueueChecksAreBuiltIn) {
  // Skipped in builds where the queue checks are compiled out, since then nothing would die.
  if (!ORVANTA_QUEUE_CHECKS_ENABLED) GTEST_SKIP() << "queue checks are compiled out";
  // In the "threadsafe" style, each death test child re-runs the test binary up to the statement,
  // so it gets a freshly built fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto picture = pictureSample(64, 64);
  const std::pair<std::string, std::function<void(OrvantaDeviceSource&)>> operations[] = {
      {"drain", [](OrvantaDeviceSource& d) { d.drain(); }},
      {"forward", [&](OrvantaDeviceSource& d) { d.forward(picture); }},
      {"sendBlackFrame", [](OrvantaDeviceSource& d) { d.sendBlackFrame(); }},
      {"fit", [&](OrvantaDeviceSource& d) { d.fit(*picture->imageBuffer(), 0); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    // The framework's callback queue, where the frames come from.
    EXPECT_DEATH(
        {
          callbackQueue->async([&] { operation.second(*device); });
          dispatcher->runUntilIdle();
        },
        "OrvantaDeviceSource::" + operation.first +
            ".* must run on queue \"orvanta\\.ext\\.send\"");
  }
}

}  // namespace
