// The demo tone on real threads: starts, style changes and stops from the main thread while
// ticks run on the tone's queue, with the recording in use, so that a stop that freed the
// recording under a running tick shows up (under ThreadSanitizer and AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/demo/demo_tone.h"
#include "platform/thread_dispatcher.h"
#include "test_support/ffmpeg_tone.h"
#include "test_support/recorder.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

TEST(DemoToneConcurrency, StoppingWhileTicksRunIsSafeAndFinal) {
  test::TempDir dir;
  ASSERT_TRUE(test::encodeTone(dir.path() / "Orvanta.app/Contents/Resources/Webdriver Torso.mp3",
                               "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)", 0.5));
  // Declared before the dispatcher, so they outlive its threads.
  test::Recorder<std::size_t> sizes;
  std::atomic<int> delivered{0};
  dispatch::ThreadDispatcher dispatcher;
  DemoTone::Options options;
  options.bundle = std::make_shared<Bundle>(dir.path() / "Orvanta.app");
  options.log = [](std::string_view) {};
  auto tone = DemoTone::make(dispatcher, options);

  const VoiceStyle styles[] = {VoiceStyle::off, VoiceStyle::chipmunk, VoiceStyle::deep,
                               VoiceStyle::alien};
  for (int round = 0; round < 40; ++round) {
    const std::size_t before = sizes.size();
    tone->start([&](const std::vector<std::uint8_t>& chunk, float) {
      sizes.push(chunk.size());
      ++delivered;
    });
    ASSERT_TRUE(tone->usingFile());
    tone->setStyle(styles[round % 4]);
    // The first tick is due at once: stop before it, while it runs, or after it has delivered.
    switch (round % 4) {
      case 1:
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        break;
      case 2:
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        break;
      case 3:
        ASSERT_TRUE(sizes.waitForCount(before + 1));
        break;
      default:
        break;
    }
    tone->stop();
    EXPECT_EQ(tone->recordingFrames(), 0u);
  }

  // Nothing is made after the last stop (a chunk made before it may still be on its way).
  dispatcher.mainQueue()->sync([] {});
  const int settled = delivered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  dispatcher.mainQueue()->sync([] {});
  EXPECT_EQ(delivered.load(), settled);
  for (std::size_t size : sizes.items()) EXPECT_EQ(size, DemoTone::kChunkBytes);
}

}  // namespace
