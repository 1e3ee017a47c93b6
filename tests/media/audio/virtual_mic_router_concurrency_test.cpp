// The router fed on the test's thread while the in-process backend's clock thread runs the
// real-time callback: frames come out in order, each once or counted as skipped, and restarting
// or stopping waits the callback out.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "platform/audio/sim_audio_system.h"
#include "test_support/eventually.h"
#include "test_support/sim_microphone.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using audio::SimAudioSystem;

TEST(RouterConcurrency, FeedAndCallbackMeetOnlyInTheRing) {
  auto sim = std::make_shared<SimAudioSystem>();
  const auto [w, m] = test::addSimMicrophone(*sim);

  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = sim;
  dependencies.log = [](std::string_view) {};
  VirtualMicRouter router(std::move(dependencies));
  router.setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router.routing());
  sim->startClock();

  // Chunks of 480 frames whose samples count up: 1, 2, 3, ... (left) and the same negated.
  constexpr int kChunks = 40;
  constexpr std::size_t kFrames = 480;
  // The loop-back is collected as it goes, since the microphone keeps only its last seconds.
  std::vector<float> looped;
  auto collect = [&] {
    const auto more = sim->takeInput(m);
    looped.insert(looped.end(), more.begin(), more.end());
  };
  float next = 1;
  // Frames the callback dropped because too much waited (a clock thread that fell behind).
  // Once the callback has read everything, nothing more can be skipped from that ring: its
  // count is final.
  std::int64_t skipped = 0;
  auto drain = [&] {
    ASSERT_TRUE(test::eventually(
        [&] {
          collect();
          return test::VirtualMicRouterPeer(router).framesHeld() == 0;
        },
        test::kPatience, 2ms));
    skipped += test::VirtualMicRouterPeer(router).skipped();
  };
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kChunks; ++k) {
    std::vector<float> planar(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i, ++next) {
      planar[i] = next;
      planar[kFrames + i] = -next;
    }
    std::vector<std::uint8_t> chunk(planar.size() * 4);
    std::memcpy(chunk.data(), planar.data(), chunk.size());
    std::this_thread::sleep_until(start + k * 10ms);
    router.feed(chunk, VirtualMicRouter::routingFormat());
    if (k % 10 == 0) {
      EXPECT_FALSE(router.statusText().empty());
    }
    if (k == kChunks / 2) {
      // A new start replaces the callback and the ring while the clock runs.
      drain();
      ASSERT_TRUE(router.start(VirtualMicRouter::routingFormat()));
    }
  }
  drain();
  router.setRouting(false, std::nullopt);
  const std::size_t procsAfterStop = sim->runningProcCount(w);
  sim->stopClock();
  EXPECT_EQ(procsAfterStop, 0u);
  collect();

  // Frames arrive in order, and every frame fed either arrived or was skipped.
  float last = 0;
  std::size_t frames = 0;
  for (std::size_t i = 0; i + 1 < looped.size(); i += 2) {
    if (looped[i] == 0.0f) continue;
    ASSERT_GT(looped[i], last);
    ASSERT_EQ(looped[i + 1], -looped[i]);
    last = looped[i];
    ++frames;
  }
  EXPECT_EQ(std::int64_t(frames) + skipped, std::int64_t(kFrames * kChunks));
}

}  // namespace
}  // namespace orvanta
