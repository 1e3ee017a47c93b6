// The PulseAudio backend's threads meeting while its server goes away and comes back: the main
// loop that reconnects, the thread that restarts lost callbacks, and callers that start, stop and
// destroy callbacks meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "platform/audio/pulse_audio_system.h"
#include "test_support/eventually.h"
#include "test_support/pulse_system_test.h"

namespace orvanta::audio {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::server;

struct Counter {
  std::atomic<int> calls{0};
  static void proc(const AudioBufferList*, AudioBufferList*, void* context) {
    static_cast<Counter*>(context)->calls.fetch_add(1, std::memory_order_relaxed);
  }
};

std::shared_ptr<PulseAudioSystem> connect() {
  PulseAudioOptions options;
  options.server = server().server();
  options.timeout = 10s;
  auto audio = PulseAudioSystem::create(options);
  if (audio && !audio->waitUntilReady(30s)) return nullptr;
  return audio;
}

TEST(PulseReconnectConcurrency, CallersMeetTheReconnectAndTheRestarts) {
  ASSERT_TRUE(server().ok()) << server().output();
  auto audio = connect();
  ASSERT_NE(audio, nullptr);
  std::uint32_t index = 0;
  ASSERT_EQ(audio->loadModule("module-null-sink", "sink_name=test.race", index), status::ok);
  ASSERT_TRUE(eventually([&] { return audio->deviceForUID("test.race").has_value(); }));
  const DeviceID sink = *audio->deviceForUID("test.race");

  // One callback runs throughout; another thread keeps making, starting, stopping and
  // destroying a second one, whatever the server's state.
  Counter steady;
  IOProcID steadyID = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &Counter::proc, &steady, steadyID), status::ok);
  ASSERT_EQ(audio->start(sink, steadyID), status::ok);
  std::atomic<int> cycles{0};
  Counter churned;
  std::jthread churn([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      IOProcID id = kNoIOProc;
      if (audio->createIOProc(sink, &Counter::proc, &churned, id) == status::ok) {
        audio->start(sink, id);
        audio->deviceName(sink);
        audio->stop(sink, id);
        audio->start(sink, id);
        audio->destroyIOProc(sink, id);
      }
      audio->devices();
      cycles.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return cycles.load() > 5; }, 30s));
    server().kill();
    ASSERT_TRUE(eventually([&] { return !audio->isReady(); }));
    cycles.store(0);
    ASSERT_TRUE(eventually([&] { return cycles.load() > 5; }, 30s));
    std::this_thread::sleep_for(500ms);  // a few attempts to reconnect fail meanwhile
    ASSERT_TRUE(server().restart()) << server().output();
    ASSERT_TRUE(eventually([&] { return audio->isReady(); }, 30s));
    const int before = steady.calls.load();
    EXPECT_TRUE(eventually([&] { return steady.calls.load() > before + 10; }, 30s));
  }
  churn.request_stop();
  churn.join();
  EXPECT_EQ(audio->destroyIOProc(sink, steadyID), status::ok);

  // Going while the server is away: a reconnect is due and a restart may be waiting.
  IOProcID waiting = kNoIOProc;
  ASSERT_EQ(audio->createIOProc(sink, &Counter::proc, &steady, waiting), status::ok);
  ASSERT_EQ(audio->start(sink, waiting), status::ok);
  server().kill();
  ASSERT_TRUE(eventually([&] { return !audio->isReady(); }));
  audio.reset();
  ASSERT_TRUE(server().restart()) << server().output();
}

}  // namespace
}  // namespace orvanta::audio
