// The router's real-time callback allocates nothing, on both audio backends; and what a fed
// chunk allocates is bounded by the ring, not by the chunk.
//
// This binary replaces the global operator new and delete. The audio system handed to the
// router is wrapped so that every I/O callback it registers runs inside a marker: any allocation
// or release made on the callback's thread while the callback runs is counted. A feed runs
// inside another marker, which keeps the largest single allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>

#include "media/audio/virtual_mic_driver.h"
#include "media/audio/virtual_mic_router.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/sim_audio_system.h"
#include "test_support/eventually.h"
#include "test_support/forwarding_audio_system.h"
#include "test_support/pulse_server.h"
#include "test_support/sim_microphone.h"
#include "test_support/virtual_mic_router_peer.h"

namespace {

thread_local bool tInCallback = false;
std::atomic<long> gCallbackAllocations{0};
std::atomic<long> gCallbackReleases{0};
thread_local bool tInFeed = false;
thread_local std::size_t tLargestFeedAllocation = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (tInCallback) gCallbackAllocations.fetch_add(1, std::memory_order_relaxed);
  if (tInFeed) tLargestFeedAllocation = std::max(tLargestFeedAllocation, size);
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void release(void* p) {
  if (p == nullptr) return;
  if (tInCallback) gCallbackReleases.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, std::size_t(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using namespace audio;

// Runs each registered I/O callback inside the counting marker; forwards everything else.
class MarkingAudioSystem final : public test::ForwardingAudioSystem {
 public:
  struct Slot {
    IOProc proc = nullptr;
    void* context = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> audibleCalls{0};  // cycles whose output was not all silence
  };

  using ForwardingAudioSystem::ForwardingAudioSystem;

  Slot& slot(std::size_t i) { return slots_[i]; }
  std::size_t used() const { return used_; }

  static void trampoline(const AudioBufferList* input, AudioBufferList* output, void* context) {
    auto* slot = static_cast<Slot*>(context);
    tInCallback = true;
    slot->proc(input, output, slot->context);
    tInCallback = false;
    bool audible = false;
    for (std::uint32_t b = 0; output != nullptr && b < output->numberBuffers; ++b) {
      const auto* samples = static_cast<const float*>(output->buffers[b].data);
      for (std::uint32_t i = 0; samples != nullptr && i < output->buffers[b].dataByteSize / 4;
           ++i) {
        audible = audible || samples[i] != 0.0f;
      }
    }
    if (audible) slot->audibleCalls.fetch_add(1, std::memory_order_relaxed);
    slot->calls.fetch_add(1, std::memory_order_relaxed);
  }

  Status createIOProc(DeviceID device, IOProc proc, void* context, IOProcID& id) override {
    if (used_ == slots_.size()) return status::unspecified;
    Slot& s = slots_[used_++];
    s.proc = proc;
    s.context = context;
    return ForwardingAudioSystem::createIOProc(device, &trampoline, &s, id);
  }

 private:
  std::array<Slot, 8> slots_;
  std::size_t used_ = 0;
};

// Routes for a while: chunks of the demo tone's format and of a 16 kHz phone, in real time,
// until the callback has run `cycles` times with sound (however long a busy machine takes).
void routeFor(VirtualMicRouter& router, MarkingAudioSystem::Slot& slot, int cycles) {
  const auto phone = *AudioFormat::make(CommonFormat::int16, 16'000, 1, true);
  std::vector<float> planar(2 * 960, 0.25f);
  std::vector<std::uint8_t> routingChunk(planar.size() * 4);
  std::memcpy(routingChunk.data(), planar.data(), routingChunk.size());
  const std::vector<std::int16_t> mono(320, 8'000);
  std::vector<std::uint8_t> phoneChunk(mono.size() * 2);
  std::memcpy(phoneChunk.data(), mono.data(), phoneChunk.size());

  const auto start = std::chrono::steady_clock::now();
  const int periods = int(std::chrono::milliseconds(test::kPatience) / 20ms);
  for (int k = 0; k < periods && slot.audibleCalls.load() < cycles; ++k) {
    std::this_thread::sleep_until(start + k * 20ms);
    if (k % 2 == 0) {
      router.feed(routingChunk, VirtualMicRouter::routingFormat());
    } else {
      router.feed(phoneChunk, phone);
    }
  }
}

// The router on `backend`, every callback it registers marked, routes until 20 cycles have
// had sound: no callback allocates or releases anything. `clock` is the in-process backend,
// whose clock thread runs the callbacks while the feed goes on; none for a backend with a thread
// of its own.
void expectRoutingAllocatesNothing(std::shared_ptr<AudioSystem> backend, SimAudioSystem* clock) {
  auto marking = std::make_shared<MarkingAudioSystem>(std::move(backend));
  VirtualMicRouter::Dependencies dependencies;
  dependencies.audio = marking;
  dependencies.log = [](std::string_view) {};
  VirtualMicRouter router(std::move(dependencies));
  router.setRouting(true, VirtualMicRouter::routingFormat());
  ASSERT_TRUE(router.routing());
  ASSERT_EQ(marking->used(), 1u);

  const long allocations = gCallbackAllocations.load();
  const long releases = gCallbackReleases.load();
  if (clock != nullptr) clock->startClock();
  routeFor(router, marking->slot(0), 20);
  router.setRouting(false, std::nullopt);
  if (clock != nullptr) clock->stopClock();

  EXPECT_GE(marking->slot(0).audibleCalls.load(), 20);
  EXPECT_EQ(gCallbackAllocations.load() - allocations, 0);
  EXPECT_EQ(gCallbackReleases.load() - releases, 0);
}

TEST(RealtimeAllocation, TheMarkerCountsAnAllocationInsideACallback) {
  auto sim = std::make_shared<SimAudioSystem>();
  SimAudioSystem::DeviceSpec spec;
  spec.uid = "device";
  spec.output = SimAudioSystem::StreamSpec{};
  const DeviceID device = sim->addDevice(spec);
  MarkingAudioSystem marking(sim);
  IOProcID id = kNoIOProc;
  auto allocating = [](const AudioBufferList*, AudioBufferList*, void*) { delete new int(1); };
  ASSERT_EQ(marking.createIOProc(device, allocating, nullptr, id), status::ok);
  ASSERT_EQ(marking.start(device, id), status::ok);
  const long before = gCallbackAllocations.load();
  ASSERT_TRUE(sim->pump(device, 64));
  EXPECT_EQ(gCallbackAllocations.load() - before, 1);
  EXPECT_GE(gCallbackReleases.load(), 1);
  marking.destroyIOProc(device, id);
}

TEST(RealtimeAllocation, NoneOnTheInProcessBackendsClockThread) {
  auto sim = std::make_shared<SimAudioSystem>();
  test::addSimMicrophone(*sim);

  expectRoutingAllocatesNothing(sim, sim.get());
}

TEST(FeedAllocation, AChunkCostsNoMoreThanTheRingTakes) {
  // Chunks far beyond the ring's second, the first one also far below the device's rate: only
  // the part the ring has room for is made into a buffer and converted.
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"64 KiB of int16 mono at 1 kHz", *AudioFormat::make(CommonFormat::int16, 1'000, 1, true),
       64u << 10},
      {"4 MiB of int16 mono at 48 kHz", *AudioFormat::make(CommonFormat::int16, 48'000, 1, true),
       4u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = std::make_shared<SimAudioSystem>();
    test::addSimMicrophone(*sim);
    VirtualMicRouter::Dependencies dependencies;
    dependencies.audio = sim;
    dependencies.log = [](std::string_view) {};
    VirtualMicRouter router(std::move(dependencies));
    router.setRouting(true, VirtualMicRouter::routingFormat());
    ASSERT_TRUE(router.routing());
    const std::vector<std::uint8_t> chunk(c.bytes, 0x11);
    // A first small chunk makes the converter, which is no part of the chunk's cost.
    router.feed(std::span(chunk).first(64), c.format);

    tLargestFeedAllocation = 0;
    tInFeed = true;
    router.feed(chunk, c.format);
    tInFeed = false;

    // The ring's one second of 48 kHz stereo floats, and the converter's 64 frames to spare.
    EXPECT_LE(tLargestFeedAllocation, std::size_t(48'000 + 64) * 2 * sizeof(float));
    EXPECT_GE(test::VirtualMicRouterPeer(router).framesHeld(), 47'000);
    EXPECT_GT(test::VirtualMicRouterPeer(router).overrun(), 0);
  }
}

TEST(RealtimeAllocation, NoneOnThePulseAudioThread) {
  static test::PulseServer server;  // one per binary
  ASSERT_TRUE(server.ok()) << server.output();
  PulseAudioOptions options;
  options.server = server.server();
  auto pulse = PulseAudioSystem::create(options);
  ASSERT_NE(pulse, nullptr);
  ASSERT_TRUE(pulse->waitUntilReady(test::kPatience));
  ASSERT_TRUE(VirtualMicDriver(pulse).install()) << server.output();

  expectRoutingAllocatesNothing(pulse, nullptr);
}

}  // namespace
}  // namespace orvanta
