// The demo picture on real threads: the effect settings change on the main thread while the
// source draws on its own queue; sizes change, the source stops, starts and goes away while
// pictures are on their way to the main queue.
#include <gtest/gtest.h>

#include <atomic>

#include "media/demo/demo_source.h"
#include "platform/thread_dispatcher.h"
#include "test_support/offscreen_gui.h"
#include "test_support/recorder.h"

using namespace orvanta;

namespace {

TEST(DemoSourceConcurrency, SettingsChangeWhilePicturesAreDrawn) {
  test::Recorder<std::pair<int, int>> sizes;  // outlives the dispatcher's threads
  dispatch::ThreadDispatcher dispatcher;
  auto main = dispatcher.mainQueue();
  auto source = DemoSource::make(dispatcher);
  main->sync([&] {
    source->setOnSample([&](media::SampleBufferPtr sample) {
      sizes.push({sample->imageBuffer()->width(), sample->imageBuffer()->height()});
    });
    source->start();
  });

  const StreamAspect aspects[] = {StreamAspect::r16x9, StreamAspect::r1x1, StreamAspect::r9x16};
  for (int round = 0; round < 12; ++round) {
    const std::size_t before = sizes.size();
    main->sync([&] {
      if (round % 3 == 2) source->configure(aspects[round % 3], VideoQuality::s360);
      if (round % 4 == 3) {
        source->stop();
        source->start();
      }
      // Written with nothing else passing between the threads: only the fields' own
      // atomicity orders them against the renderer.
      source->setFaceBlurOn(round % 2 == 0);
      source->setBlurStrength(BlurStrength::allCases()[std::size_t(round % 3)]);
      source->setAvatarOn(round % 3 == 0);
      source->setAvatarCharacter(round % 4 < 2 ? AvatarCharacter::male : AvatarCharacter::female);
      source->setMirrorOn(round % 5 != 0);
    });
    ASSERT_TRUE(sizes.waitForCount(before + 2));
  }
  // Stopped and with its queue idle, the source goes on the main queue, which joins its
  // drawing thread. Left to its last picture, it would go on that thread, which then ends on its
  // own, perhaps after the program has (with Qt's font caches still in it).
  main->sync([&] { source->stop(); });
  source->queue()->sync([] {});
  main->sync([&] { source.reset(); });
  main->sync([] {});
  for (const auto& [w, h] : sizes.items()) {
    EXPECT_TRUE((w == 640 && h == 360) || (w == 360 && h == 360) || (w == 360 && h == 640))
        << w << "x" << h;
  }
}

}  // namespace

ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
