// Monitoring on real threads: the in-process audio system's clock thread runs the read-back,
// which schedules into the player, while the main queue switches monitoring on and off, rebuilds
// the chain, and the output is lost and restarted.
#include <gtest/gtest.h>

#include "media/audio/virtual_mic_driver.h"
#include "media/monitor/audio_player.h"
#include "media/monitor/virtual_mic_monitor.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/thread_dispatcher.h"
#include "test_support/eventually.h"
#include "test_support/recording_playback_stream.h"

using namespace orvanta;
using audio::SimAudioSystem;

namespace {

TEST(MonitorConcurrency, ReadBackAndPlayerMeetSafely) {
  auto audio = std::make_shared<SimAudioSystem>();
  SimAudioSystem::DeviceSpec mic;
  mic.uid = std::string(VirtualMicDriver::kMicrophoneUID);
  mic.name = std::string(VirtualMicDriver::kMicrophoneName);
  mic.bufferFrames = 256;
  mic.input = SimAudioSystem::StreamSpec{};
  audio->addDevice(mic);

  dispatch::ThreadDispatcher dispatcher;
  auto main = dispatcher.mainQueue();
  VirtualMicRouter router(
      VirtualMicRouter::Dependencies{audio, nullptr, [](std::string_view) {}, nullptr});
  auto stream = std::make_shared<audio::RecordingPlaybackStream>();
  auto player = AudioPlayer::make({stream, main, [](std::string_view) {}});
  VirtualMicMonitor monitor({&router, [](std::string_view) {}, nullptr});
  audio->startClock();

  const auto other = *audio::AudioFormat::make(audio::CommonFormat::float32, 44100, 1, false);
  for (int round = 0; round < 24; ++round) {
    main->sync([&] {
      const auto failure = monitor.start(
          [player](const std::shared_ptr<audio::PCMBuffer>& buffer) { player->schedule(buffer); });
      ASSERT_FALSE(failure) << failure->description();
      player->configure(round % 3 == 2 ? other : *monitor.readbackFormat());
      player->setMonitoring(true);
    });
    const std::int64_t before = player->scheduledBlocks();
    if (round % 3 != 2) {
      ASSERT_TRUE(test::eventually([&] { return player->scheduledBlocks() > before + 2; }));
    }
    if (round % 4 == 1 && round % 3 != 2) {
      // The output goes away under the read-back; the player brings it back by itself.
      stream->simulateOutputLoss();
      const std::int64_t lost = player->scheduledBlocks();
      ASSERT_TRUE(test::eventually([&] { return player->scheduledBlocks() > lost + 2; }))
          << ::testing::PrintToString(stream->calls());
    }
    main->sync([&] {
      if (round % 2 == 0) {
        player->setMonitoring(false);
        monitor.stop();
      } else {
        monitor.stop();
        player->stop();
        player->setMonitoring(false);
      }
    });
  }
  audio->stopClock();
  main->sync([] {});
  EXPECT_GT(stream->scheduledBuffers(), 0u);
}

}  // namespace
