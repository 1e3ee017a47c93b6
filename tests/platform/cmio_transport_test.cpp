// The camera device transport in one process: an extension-side provider with simple source
// objects publishes a device in a temporary registry; clients list it, read and set properties,
// write into its sink stream and read its source stream over real sockets. Misbehaving peers
// speak raw packets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/cmio/client.h"
#include "platform/cmio/extension.h"
#include "platform/cmio/pictures.h"
#include "platform/cmio/registry.h"
#include "platform/cmio/wire.h"
#include "platform/thread_dispatcher.h"
#include "test_support/cmio_raw_peer.h"
#include "test_support/eventually.h"
#include "test_support/proc_stat.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
using namespace orvanta::cmio;
using namespace std::chrono_literals;

namespace {

// Used for both identifier arguments of the device and to find its socket under the registry.
constexpr const char* kUID = "0F0E0D0C-1111-4222-8333-444455556666";

// Wraps a pixel buffer as a BGRA sample of the buffer's own size, stamped with the host clock's
// current time and lasting 1/30 s.
media::SampleBufferPtr sampleOf(media::PixelBufferPtr b) {
  auto s = std::make_shared<media::SampleBuffer>();
  s->format = media::VideoFormat::forPixels(b->width(), b->height(), media::kPixelFormatBGRA);
  s->data = std::move(b);
  s->presentationTime = media::MediaTime::hostNow();
  s->duration = media::MediaTime::make(1, 30);
  return s;
}

// A picture whose first pixel says which one it is.
media::PixelBufferPtr numbered(const std::shared_ptr<media::PixelBufferPool>& pool,
                               std::uint8_t n) {
  // When the pool has no buffer left, create yields null and numbered returns it unwritten.
  auto b = pool->create();
  if (b) b->mutableBaseAddress()[0] = n;
  return b;
}

// Entries are only ever appended, so tests can check order by comparing positions found in a
// snapshot. waitFor returns false when the entry has not appeared by the timeout.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(e));
    changed.notify_all();
  }
  bool waitFor(const std::string& e, std::chrono::milliseconds timeout = test::kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return std::find(log.begin(), log.end(), e) != log.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// Logs "connect" and "disconnect" into the shared Events. connect accepts the client unless
// `refuse` is set.
class FakeProvider final : public ProviderSource {
 public:
  explicit FakeProvider(Events& e) : events(e) {}
  PropertySet availableProperties() const override { return {Property::providerManufacturer}; }
  bool connect(const ClientPtr&) override {
    events.add("connect");
    return !refuse;
  }
  void disconnect(const ClientPtr&) override { events.add("disconnect"); }
  std::optional<PropertyState> providerProperties(const PropertySet&) override {
    return PropertyState{};
  }
  bool setProviderProperties(const PropertyState&) override { return true; }
  Events& events;
  std::atomic<bool> refuse{false};
};

// Answers only deviceModel, as "Model X", and refuses every set. That refusal is why setting
// deviceModel returns Status::refused below.
class FakeDevice final : public DeviceSource {
 public:
  PropertySet availableProperties() const override { return {Property::deviceModel}; }
  std::optional<PropertyState> deviceProperties(const PropertySet& keys) override {
    PropertyState s;
    if (contains(keys, Property::deviceModel)) s[Property::deviceModel] = std::string("Model X");
    return s;
  }
  bool setDeviceProperties(const PropertyState&) override { return false; }
};

// A stream source that records what the transport asks of it. A sink one runs a consume loop
// for the client that started it and keeps what it receives.
class FakeStream final : public StreamSource, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(Events& e, std::string n, bool s) : events(e), name(std::move(n)), sink(s) {}
  // Offers the same 64x48 BGRA, 30 fps format twice, so 1 is a valid active format index, as the
  // reader opened with index 1 needs.
  std::vector<StreamFormat> formats() const override {
    StreamFormat f;
    f.formatDescription = media::VideoFormat::forPixels(64, 48, media::kPixelFormatBGRA);
    f.minFrameDuration = f.maxFrameDuration = media::MediaTime::make(1, 30);
    return {f, f};
  }
  PropertySet availableProperties() const override { return {Property::streamActiveFormatIndex}; }
  std::optional<PropertyState> streamProperties(const PropertySet& keys) override {
    PropertyState s;
    if (contains(keys, Property::streamActiveFormatIndex)) {
      s[Property::streamActiveFormatIndex] = activeIndex.load();
    }
    // A queue size of 3 is reported whenever it is asked for, even though it is not in
    // availableProperties. That is the capacity SinkQueueHoldsItsCapacityAndDeliversInOrder
    // expects.
    if (contains(keys, Property::streamSinkBufferQueueSize)) {
      s[Property::streamSinkBufferQueueSize] = std::int64_t(3);
    }
    return s;
  }
  bool setStreamProperties(const PropertyState& state) override {
    // A state without the index key leaves activeIndex unchanged, and the set still reports
    // success.
    if (auto v = integerValue(state, Property::streamActiveFormatIndex)) activeIndex = *v;
    return true;
  }
  // Remembers which client asked to start; a sink's startStream then consumes on behalf of that
  // client.
  bool authorizedToStartStream(const ClientPtr& c) override {
    client = c;
    return !refuseStart;
  }
  bool startStream() override {
    ++starts;
    events.add(name + " start");
    // A sink places its first consume request as it starts, which is why a start with an empty
    // writer queue leaves a request waiting.
    if (sink) consume(client);
    return true;
  }
  bool stopStream() override {
    ++stops;
    events.add(name + " stop");
    return true;
  }

  void consume(const ClientPtr& c) {
    // The completions hold only a weak reference, so a pending request does not keep this object
    // alive, and a completion that arrives after it is gone does nothing.
    std::weak_ptr<FakeStream> weak = shared_from_this();
    stream->consumeSampleBuffer(
        c,
        [weak, c](media::SampleBufferPtr sample, std::uint64_t seq, std::uint32_t, bool,
                  std::optional<Error> error) {
          auto self = weak.lock();
          if (!self) return;
          if (error) {
            self->events.add(self->name + " consume error " + std::to_string(int(error->code)));
            // An error that does not end consumption falls through and places the next request,
            // just as a delivered sample does.
            if (error->endsConsumption()) return;
          }
          if (sample) {
            std::lock_guard lock(self->mutex);
            self->received.push_back(sample);
            self->sequences.push_back(seq);
            self->changed.notify_all();
          }
          // Exactly one request is outstanding at a time: each completion places the next one.
          self->consume(c);
        },
        [weak](const media::SampleBufferPtr& sample) {
          auto self = weak.lock();
          if (!self) return;
          // This records whether the arrival callback runs on the provider's callback queue. It is
          // counted before the lock is taken.
          const bool onCallbackQueue = self->callbackQueue && self->callbackQueue->isCurrent();
          std::lock_guard lock(self->mutex);
          self->arrived.push_back(sample);
          if (onCallbackQueue) ++self->arrivedOnCallbackQueue;
        });
  }
  // Counts only what has been received since the last dropSamples.
  bool waitForSamples(std::size_t n, std::chrono::milliseconds timeout = test::kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return received.size() >= n; });
  }
  // Dropping the samples releases the extension's references to them, which lets the writer's pool
  // get its buffers back.
  void dropSamples() {
    std::lock_guard lock(mutex);
    received.clear();
    arrived.clear();
  }

  Events& events;
  std::string name;
  bool sink;
  std::shared_ptr<ExtensionStream> stream;
  std::atomic<std::int64_t> activeIndex{0};
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> refuseStart{false};
  ClientPtr client;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<media::SampleBufferPtr> received;
  std::vector<std::uint64_t> sequences;
  // What the consume requests' arrival was given, and how often on the callback queue.
  dispatch::QueuePtr callbackQueue;
  std::vector<media::SampleBufferPtr> arrived;
  int arrivedOnCallbackQueue = 0;
};

class CmioTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = dir.path() / "cmio";
    publish();
  }
  // A test can call this directly to retire one provider before publishing another; gtest then
  // calls it again for the new one.
  void TearDown() override {
    if (provider) provider->stopService();
    // Tasks already queued for the callback queue run before the sources go.
    if (provider) provider->callbackQueue()->sync([] {});
  }

  // Each publish builds fresh fakes and a fresh provider, so a republished device starts with zero
  // counters and empty events in its sources.
  void publish() {
    providerSource = std::make_shared<FakeProvider>(events);
    deviceSource = std::make_shared<FakeDevice>();
    source = std::make_shared<FakeStream>(events, "source", false);
    sink = std::make_shared<FakeStream>(events, "sink", true);
    device = ExtensionDevice::make("Test Camera", kUID, kUID, deviceSource);
    source->stream = ExtensionStream::make("Test.Video", makeUUID(), StreamDirection::source,
                                           ClockType::hostTime, source);
    sink->stream = ExtensionStream::make("Test.Video.Sink", makeUUID(), StreamDirection::sink,
                                         ClockType::hostTime, sink);
    // addStream returns an error, so a falsy result means success. The source is added first, and
    // that order is what find relies on.
    ASSERT_FALSE(device->addStream(source->stream));
    ASSERT_FALSE(device->addStream(sink->stream));
    // idleTimeout is read from the fixture here, so CmioBadPeer can shorten it before SetUp calls
    // publish.
    ServiceConfig config{dispatcher, registry};
    config.idleTimeout = idleTimeout;
    // Every line the service logs is kept for the descriptor-shortage test, which expects exactly
    // one.
    config.log = [this](const std::string& line) {
      std::lock_guard lock(serviceLogMutex);
      serviceLog.push_back(line);
    };
    provider = ExtensionProvider::make(providerSource, nullptr, config);
    // Lets the sink's arrival callback tell whether it runs on this queue.
    sink->callbackQueue = provider->callbackQueue();
    auto error = provider->addDevice(device);
    ASSERT_FALSE(error) << error->localizedDescription;
    ASSERT_TRUE(ExtensionProvider::startService(provider));
  }

  // The device's object id in `system`, and its two streams.
  struct Ids {
    ObjectID device = 0, source = 0, sink = 0;
  };
  // Returns zeros unless there is exactly one device with exactly two streams, so a zero device id
  // means the listing failed. It takes the first stream as the source and the second as the sink,
  // matching the order in publish.
  Ids find(DeviceSystem& system) {
    Ids ids;
    auto devices = system.deviceIDs();
    if (devices.size() != 1) return ids;
    ids.device = devices[0];
    auto streams = system.streamIDs(ids.device);
    if (streams.size() != 2) return ids;
    ids.source = streams[0];
    ids.sink = streams[1];
    return ids;
  }

  // A raw peer talks to the device's socket directly in wire packets. Tests treat a zero
  // welcome.device as "not welcomed".
  test::RawPeer rawConnect() { return test::RawPeer::connect(socketPath(registry, kUID)); }
  static std::optional<wire::Message> receive(int fd) { return test::receiveMessage(fd); }
  static bool hungUp(int fd) { return test::waitForHangUp(fd); }
  static void sendRaw(int fd, const wire::Message& m) { ASSERT_TRUE(test::sendMessage(fd, m)); }

  test::TempDir dir;
  std::filesystem::path registry;
  // Long enough that no test's client counts as idle unless the test means it to.
  std::chrono::milliseconds idleTimeout = 60s;
  std::mutex serviceLogMutex;
  std::vector<std::string> serviceLog;
  std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  Events events;
  std::shared_ptr<FakeProvider> providerSource;
  std::shared_ptr<FakeDevice> deviceSource;
  std::shared_ptr<FakeStream> source, sink;
  std::shared_ptr<ExtensionDevice> device;
  std::shared_ptr<ExtensionProvider> provider;
};

TEST_F(CmioTransport, PublishesOneDeviceThatClientsList) {
  struct stat st {};
  // lstat does not follow symlinks, so the mode checked is the registry entry's own; it must be
  // exactly 0700.
  ASSERT_EQ(::lstat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(socketPath(registry, kUID).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  DeviceSystem system(registry);
  auto ids = find(system);
  ASSERT_NE(ids.device, 0u);
  EXPECT_EQ(system.deviceUID(ids.device), kUID);
  auto d = system.device(ids.device);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Test Camera");
  ASSERT_EQ(d->streams.size(), 2u);
  EXPECT_EQ(d->streams[0].name, "Test.Video");
  EXPECT_EQ(d->streams[0].direction, StreamDirection::source);
  EXPECT_EQ(d->streams[0].streamID, source->stream->streamID());
  ASSERT_EQ(d->streams[0].formats.size(), 2u);
  EXPECT_EQ(d->streams[0].formats[0].width, 64);
  EXPECT_EQ(d->streams[0].formats[0].maxFrameDuration, media::MediaTime::make(1, 30));
  EXPECT_EQ(d->streams[1].name, "Test.Video.Sink");
  EXPECT_EQ(d->streams[1].direction, StreamDirection::sink);
  // The provider source hears of the client asynchronously, so the test waits for the event.
  EXPECT_TRUE(events.waitFor("connect"));
  // An unknown object is nobody's.
  EXPECT_FALSE(system.device(ids.device + 100));
  // A stream's id is not a device, so asking it for streams yields none.
  EXPECT_TRUE(system.streamIDs(ids.sink).empty());
}

TEST_F(CmioTransport, OneExtensionPerDeviceAndNewIdsAfterARestart) {
  DeviceSystem system(registry);
  auto before = find(system);
  ASSERT_NE(before.device, 0u);

  // A second publisher of the same device is refused while the first lives.
  auto otherDevice = ExtensionDevice::make("Other", kUID, kUID, deviceSource);
  // The second provider shares the registry and the device UID with the live one.
  auto other =
      ExtensionProvider::make(providerSource, nullptr, ServiceConfig{dispatcher, registry});
  auto refused = other->addDevice(otherDevice);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->localizedDescription.find("already published"), std::string::npos);

  // Once it has gone, the next one takes over the name, with new object ids.
  provider->stopService();
  // The sync waits until work already queued on the callback queue has run, before the old sources
  // are replaced.
  provider->callbackQueue()->sync([] {});
  TearDown();
  publish();
  std::vector<ObjectID> devices;
  // Clients see the new device only after a while, so the test polls until it appears under an id
  // that differs from the old one.
  ASSERT_TRUE(test::eventually([&] {
    devices = system.deviceIDs();
    return devices.size() == 1 && devices[0] != before.device;
  }));
  EXPECT_EQ(system.deviceUID(devices[0]), kUID);
  EXPECT_FALSE(system.device(before.device));
  EXPECT_EQ(system.streamIDs(devices[0]).size(), 2u);
}

TEST_F(CmioTransport, PropertiesGoToTheSourceObjects) {
  DeviceSystem system(registry);
  auto ids = find(system);
  Status status;
  // `status` receives the outcome of the request alongside the returned properties.
  auto model = system.properties(ids.device, {Property::deviceModel}, &status);
  ASSERT_TRUE(model);
  EXPECT_EQ(stringValue(*model, Property::deviceModel), "Model X");

  // The set travels to FakeStream::setStreamProperties, which stores index 1 in activeIndex.
  EXPECT_EQ(system.setProperties(ids.source, {{Property::streamActiveFormatIndex, 1}}), Status::ok);
  EXPECT_EQ(source->activeIndex, 1);
  auto active = system.properties(ids.source, {Property::streamActiveFormatIndex});
  ASSERT_TRUE(active);
  EXPECT_EQ(integerValue(*active, Property::streamActiveFormatIndex), 1);

  EXPECT_EQ(system.setProperties(ids.device, {{Property::deviceModel, std::string("x")}}),
            Status::refused);
  // A device id given where a stream id belongs is reported as badObject.
  EXPECT_EQ(system.startStream(ids.device, ids.device), Status::badObject);

  // A request on an object this device does not have is answered, not punished.
  auto raw = rawConnect();
  wire::Request r;
  r.requestId = 1;
  r.op = wire::RequestOp::getProperties;
  // An object id far beyond the device's, which this device does not have.
  r.object = raw.welcome.device + 1000;
  sendRaw(raw.fd.get(), r);
  auto reply = receive(raw.fd.get());
  ASSERT_TRUE(reply && std::holds_alternative<wire::Reply>(*reply));
  // The peer gets a badObject reply on the same connection instead of being hung up on.
  EXPECT_EQ(std::get<wire::Reply>(*reply).status, Status::badObject);
}

TEST_F(CmioTransport, ADisconnectingClientStopsWhatItStarted) {
  DeviceSystem first(registry), second(registry);
  auto a = find(first);
  auto b = find(second);
  EXPECT_EQ(first.startStream(a.device, a.source), Status::ok);
  // A repeated start by the same client does not reach the source again: after both clients have
  // started, starts is 2, not 3.
  EXPECT_EQ(first.startStream(a.device, a.source), Status::ok);  // once per client
  EXPECT_EQ(second.startStream(b.device, b.source), Status::ok);
  EXPECT_EQ(source->starts, 2);
  EXPECT_EQ(first.stopStream(a.device, a.source), Status::ok);
  // A stop from a client that has nothing started succeeds without calling stopStream, so stops
  // stays at 1.
  EXPECT_EQ(first.stopStream(a.device, a.source), Status::ok);  // not started: nothing
  EXPECT_EQ(source->stops, 1);
  // After its stop, the same client's new start does reach the source.
  EXPECT_EQ(first.startStream(a.device, a.source), Status::ok);
  EXPECT_EQ(source->starts, 3);

  {
    // The writer starts the sink; its consume request waits when it goes.
    DeviceSystem writer(registry);
    auto w = find(writer);
    auto queue = writer.copyBufferQueue(w.sink);
    ASSERT_TRUE(queue);
    // The writer's queue is empty, so the sink's first consume request is left waiting. Leaving
    // this scope destroys the writer, which disconnects it.
    EXPECT_EQ(writer.startStream(w.device, w.sink), Status::ok);
  }
  EXPECT_TRUE(events.waitFor("sink consume error " + std::to_string(int(Error::Code::clientGone))));
  auto log = events.snapshot();
  auto stop = std::find(log.begin(), log.end(), "sink stop");
  auto gone = std::find(log.begin(), log.end(),
                        "sink consume error " + std::to_string(int(Error::Code::clientGone)));
  // If "sink stop" were missing, `stop` would be log.end(), which is not less than the found
  // `gone`, so the check would fail.
  EXPECT_LT(stop, gone) << "the stream stops before its waiting requests fail";

  // A reader that vanishes counts as stopping too.
  {
    DeviceSystem reader(registry);
    auto r = find(reader);
    // Opening a reader starts the source for this client: the fourth start overall.
    auto handle = reader.openReader(r.device, r.source, 0, [](media::SampleBufferPtr) {});
    ASSERT_TRUE(handle);
    EXPECT_EQ(source->starts, 4);
  }
  EXPECT_TRUE(test::eventually([&] { return source->stops == 2; }));
  // Of the clients, only `first` and `second` remain once the writer and the reader have gone.
  EXPECT_TRUE(test::eventually([&] { return provider->stats().clients == 2; }));
}

TEST_F(CmioTransport, AConsumeRequestWaitingWhenItsOwnerStopsTheSinkFailsAsStopped) {
  DeviceSystem writer(registry);
  auto w = find(writer);
  auto queue = writer.copyBufferQueue(w.sink);
  ASSERT_TRUE(queue);
  // The sink asks for a picture as it starts; the writer's queue is empty, so it waits.
  ASSERT_EQ(writer.startStream(w.device, w.sink), Status::ok);
  ASSERT_EQ(writer.stopStream(w.device, w.sink), Status::ok);

  // A stop by the owner fails the waiting request with streamStopped, not clientGone.
  const std::string stopped =
      "sink consume error " + std::to_string(int(Error::Code::streamStopped));
  EXPECT_TRUE(events.waitFor(stopped)) << "the waiting request is answered";
  auto log = events.snapshot();
  EXPECT_LT(std::find(log.begin(), log.end(), "sink stop"),
            std::find(log.begin(), log.end(), stopped))
      << "the stream stops before its waiting requests fail";
  // The waiting request is answered exactly once.
  EXPECT_EQ(std::count(log.begin(), log.end(), stopped), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "sink consume error " + std::to_string(int(Error::Code::clientGone))),
            0)
      << "the writer is still there";

  // Started again, the sink asks again and takes the writer's picture.
  auto pool = media::PixelBufferPool::make(64, 48, 4);
  ASSERT_EQ(writer.startStream(w.device, w.sink), Status::ok);
  // The sink's new request, placed as it started again, takes this picture numbered 7.
  ASSERT_TRUE(queue->enqueue(sampleOf(numbered(pool, 7))));
  ASSERT_TRUE(sink->waitForSamples(1));
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->received[0]->imageBuffer()->baseAddress()[0], 7);
}

TEST_F(CmioTransport, TheSinkBelongsToTheClientThatStartedItUntilItStopsOrLeaves) {
  auto pool = media::PixelBufferPool::make(64, 48, 8);
  DeviceSystem owner(registry);
  auto o = find(owner);
  auto queue = owner.copyBufferQueue(o.sink);
  ASSERT_TRUE(queue);
  ASSERT_EQ(owner.startStream(o.device, o.sink), Status::ok);
  // The sample list is cleared first, so only the picture just enqueued can satisfy the check on
  // its first byte.
  auto feeds = [&](std::uint8_t n) {
    sink->dropSamples();
    if (!queue->enqueue(sampleOf(numbered(pool, n))) || !sink->waitForSamples(1)) return false;
    std::lock_guard lock(sink->mutex);
    return sink->received[0]->imageBuffer()->baseAddress()[0] == n;
  };
  ASSERT_TRUE(feeds(1));
  ClientPtr ownerClient;
  // Reading inside a sync on the callback queue orders the read after any work already queued
  // there.
  provider->callbackQueue()->sync([&] { ownerClient = sink->client; });

  {
    // Another client's start is refused and changes nothing; so do its stop and its leaving.
    DeviceSystem intruder(registry);
    auto i = find(intruder);
    ASSERT_TRUE(intruder.copyBufferQueue(i.sink));
    // Both attempts are refused while the owner holds the sink.
    EXPECT_EQ(intruder.startStream(i.device, i.sink), Status::notPermitted);
    EXPECT_EQ(intruder.startStream(i.device, i.sink), Status::notPermitted);
    EXPECT_TRUE(feeds(2)) << "the owner keeps feeding";
    // A non-owner's stop returns ok but does not stop the sink: stops stays 0 below.
    EXPECT_EQ(intruder.stopStream(i.device, i.sink), Status::ok);
  }
  // Only the owner is left as a client once the intruder's system is gone.
  ASSERT_TRUE(test::eventually([&] { return provider->stats().clients == 1; }));
  EXPECT_TRUE(feeds(3));
  EXPECT_EQ(sink->starts, 1);
  EXPECT_EQ(sink->stops, 0);
  provider->callbackQueue()->sync(
      [&] { EXPECT_EQ(sink->client, ownerClient) << "the source never heard of the intruder"; });

  // Stopped by its owner, the sink is free for the next client.
  EXPECT_EQ(owner.stopStream(o.device, o.sink), Status::ok);
  // The owner's stop does reach the sink source.
  EXPECT_EQ(sink->stops, 1);
  {
    DeviceSystem next(registry);
    auto n = find(next);
    ASSERT_TRUE(next.copyBufferQueue(n.sink));
    EXPECT_EQ(next.startStream(n.device, n.sink), Status::ok);
    // Now `next` owns the sink, so the former owner is refused.
    EXPECT_EQ(owner.startStream(o.device, o.sink), Status::notPermitted);
  }
  // Its owner leaving frees it too, as an app's relaunch needs: the new instance's start may
  // come before the old one's leaving has been dealt with, and succeeds once it has.
  EXPECT_TRUE(test::eventually([&] { return sink->stops == 2; }));
  // The owner retries for up to 10 s, since its start succeeds only after the departure of `next`
  // has been handled.
  EXPECT_TRUE(
      test::eventually([&] { return owner.startStream(o.device, o.sink) == Status::ok; }, 10000ms));
  EXPECT_TRUE(feeds(4));
}

// Whether the extension has hung up on a raw peer, without waiting.
bool isHungUp(int fd) {
  // A zero timeout makes poll return at once. POLLHUP together with a zero-byte peek means the
  // peer closed with nothing left to read, so a peer with unread replies still counts as not hung
  // up.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return (p.revents & POLLHUP) != 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A raw peer's request is answered.
bool answered(test::RawPeer& peer) {
  // Sends one getProperties request on the device and is true only if a Reply comes back: not some
  // other message, and not silence.
  wire::Request r;
  r.requestId = 1;
  r.op = wire::RequestOp::getProperties;
  r.object = peer.welcome.device;
  if (!test::sendMessage(peer.fd.get(), r)) return false;
  auto reply = test::receiveMessage(peer.fd.get());
  return reply && std::holds_alternative<wire::Reply>(*reply);
}

TEST_F(CmioTransport, WhenEveryPlaceIsTakenTheLongestSilentClientGivesWay) {
  std::vector<test::RawPeer> peers;
  // This client asks first, so it is not silent; the loop then fills the other kMaxClients - 1
  // places with peers that never ask.
  auto asking = rawConnect();
  ASSERT_TRUE(answered(asking));
  for (std::size_t i = 1; i < wire::kMaxClients; ++i) {
    peers.push_back(rawConnect());
    ASSERT_NE(peers.back().welcome.device, 0u) << i;
  }
  ASSERT_EQ(provider->stats().clients, wire::kMaxClients);

  // A newcomer is welcomed in the place of the silent client that came first.
  auto newcomer = rawConnect();
  ASSERT_NE(newcomer.welcome.device, 0u);
  // The newcomer takes the place of the first silent peer, which was the earliest to connect.
  EXPECT_TRUE(hungUp(peers.front().fd.get()));
  EXPECT_EQ(provider->stats().idleClientsDropped, 1u);
  EXPECT_FALSE(isHungUp(asking.fd.get()));
  EXPECT_TRUE(answered(asking));
  for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(isHungUp(peers[i].fd.get())) << i;

  // With every place held by a client that has asked, the next one is hung up on.
  peers.erase(peers.begin());
  for (auto& peer : peers) ASSERT_TRUE(answered(peer));
  ASSERT_TRUE(answered(newcomer));
  auto refused = rawConnect();
  // With no silent client to drop, the newcomer gets no welcome, and the idle-drop count does not
  // change.
  EXPECT_EQ(refused.welcome.device, 0u);
  EXPECT_EQ(provider->stats().idleClientsDropped, 1u);
  EXPECT_EQ(provider->stats().clients, wire::kMaxClients);
}

TEST_F(CmioTransport, OutOfDescriptorsItRestsLogsOnceAndWelcomesWhenOneIsFree) {
  // The sanitizers check a dynamic type through a pipe the first time they meet it, and report
  // a false error when the process has no descriptor for one: a client comes, asks and goes
  // first, and the next one's answer comes after that leaving has been dealt with.
  {
    auto warmUp = rawConnect();
    ASSERT_TRUE(answered(warmUp));
  }
  // This client has asked, so it is not the one to give way, and it shows whether existing clients
  // are still served.
  auto first = rawConnect();
  ASSERT_TRUE(answered(first));
  // The I/O thread is found by name so that its CPU time can be read from its proc task entry.
  auto io = test::threadNamed("orvanta.cmio");
  ASSERT_TRUE(io);
  test::CpuTime ioTime("self/task/" + std::to_string(*io));
  ASSERT_TRUE(ioTime.seconds());

  // The waiting client's socket is made first: afterwards this process, extension side and
  // client side together, has no descriptor left. Nothing is checked until the limit is back
  // (a failing check prints through a stream, which under the sanitizers needs a descriptor).
  UniqueFd waiting(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(waiting);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath(registry, kUID).c_str(), sizeof(addr.sun_path) - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(test::limitDescriptors(0, test::limitLeavingRoomFor(::getpid(), 0)));

  // The socket already exists, so connecting needs no new descriptor on this side; the extension,
  // however, has none left to accept with.
  const bool connected =
      ::connect(waiting.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  const bool paused = test::eventually([&] { return provider->stats().acceptPauses >= 1; });
  const auto cpuBefore = ioTime.seconds();
  // Over 1.5 s, less than 0.75 s of CPU on the I/O thread means it waits between tries instead of
  // spinning.
  std::this_thread::sleep_for(1500ms);
  const auto cpuAfter = ioTime.seconds();
  const auto pauses = provider->stats().acceptPauses;
  const bool served = answered(first);
  // A zero timeout checks whether a welcome has already arrived, without waiting.
  const bool welcomedEarly = test::receiveMessage(waiting.get(), nullptr, 0).has_value();
  // Closing `first` frees descriptors on both sides, since this process holds both ends of the
  // connection.
  first.fd.reset();
  // Waits up to 10 s for the welcome that the freed descriptor makes possible.
  const auto welcome = test::receiveMessage(waiting.get(), nullptr, 10000);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected) << "the connection waits in the backlog";
  ASSERT_TRUE(paused);
  ASSERT_TRUE(cpuBefore && cpuAfter);
  EXPECT_LT(*cpuAfter - *cpuBefore, 0.75) << "the I/O thread rests while it cannot accept";
  EXPECT_LT(pauses, 50u) << "it tried again a few times, not thousands";
  EXPECT_TRUE(served) << "clients it has are served meanwhile";
  EXPECT_FALSE(welcomedEarly);
  EXPECT_TRUE(welcome && std::holds_alternative<wire::Welcome>(*welcome))
      << "a client's leaving lets the waiting one in";
  std::lock_guard lock(serviceLogMutex);
  ASSERT_EQ(serviceLog.size(), 1u) << "one line for the whole shortage";
  EXPECT_NE(serviceLog[0].find("cannot accept clients (Too many open files)"), std::string::npos)
      << serviceLog[0];
}

TEST_F(CmioTransport, SinkQueueHoldsItsCapacityAndDeliversInOrder) {
  DeviceSystem writer(registry);
  auto ids = find(writer);
  auto queue = writer.copyBufferQueue(ids.sink);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->capacity(), 3);
  // A second copy for the same sink returns the same queue object.
  EXPECT_EQ(writer.copyBufferQueue(ids.sink), queue);
  // The source stream has no buffer queue to hand out.
  EXPECT_FALSE(writer.copyBufferQueue(ids.source));

  auto pool = media::PixelBufferPool::make(64, 48, 8);
  // Not started: pictures wait, and the fourth finds the queue full.
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_TRUE(queue->enqueue(sampleOf(numbered(pool, n))));
  // The capacity is 3, so the fourth picture is refused while nothing drains the queue.
  EXPECT_FALSE(queue->enqueue(sampleOf(numbered(pool, 4))));
  EXPECT_EQ(queue->count(), 3);
  auto compressed = std::make_shared<media::SampleBuffer>();
  compressed->data = std::vector<std::uint8_t>{0, 0, 0, 1};
  // A sample whose data is a byte vector rather than a pixel buffer is refused.
  EXPECT_FALSE(queue->enqueue(compressed));

  // Starting the sink drains the three waiting pictures in the order they were enqueued.
  EXPECT_EQ(writer.startStream(ids.device, ids.sink), Status::ok);
  ASSERT_TRUE(sink->waitForSamples(3));
  EXPECT_TRUE(test::eventually([&] { return queue->count() == 0; }));
  {
    std::lock_guard lock(sink->mutex);
    for (std::size_t i = 0; i < 3; ++i) {
      auto b = sink->received[i]->imageBuffer();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->baseAddress()[0], i + 1);
      EXPECT_EQ(b->width(), 64);
      EXPECT_EQ(b->mutableBaseAddress(), nullptr) << "the extension maps pictures read-only";
      // Sequence numbers run 1, 2, 3 in the order the pictures were enqueued.
      EXPECT_EQ(sink->sequences[i], i + 1);
    }
  }
  EXPECT_TRUE(queue->enqueue(sampleOf(numbered(pool, 5))));
  ASSERT_TRUE(sink->waitForSamples(4));
  // Each sample came to the arrival first, on the transport's thread, in the same order.
  std::lock_guard lock(sink->mutex);
  // The arrival callback saw the same samples in the same order, and none of them on the callback
  // queue.
  EXPECT_EQ(sink->arrived, sink->received);
  EXPECT_EQ(sink->arrivedOnCallbackQueue, 0);
}

TEST_F(CmioTransport, WriterBuffersComeBackOnlyWhenTheExtensionLetsGo) {
  DeviceSystem writer(registry);
  auto ids = find(writer);
  auto queue = writer.copyBufferQueue(ids.sink);
  ASSERT_EQ(writer.startStream(ids.device, ids.sink), Status::ok);
  // A pool of two buffers, so reuse of the first buffer can be observed.
  auto pool = media::PixelBufferPool::make(64, 48, 2);

  auto first = numbered(pool, 1);
  const media::PixelBuffer* firstRaw = first.get();
  ASSERT_TRUE(queue->enqueue(sampleOf(std::move(first))));
  ASSERT_TRUE(sink->waitForSamples(1));
  const media::PixelBuffer* mappedFirst;
  {
    std::lock_guard lock(sink->mutex);
    mappedFirst = sink->received[0]->imageBuffer().get();
  }
  // The extension holds it: the writer's pool does not get it back.
  EXPECT_EQ(pool->inUse(), 1u);
  sink->dropSamples();
  // The release reaches the writer only asynchronously, so the test polls.
  ASSERT_TRUE(test::eventually([&] { return pool->inUse() == 0; }));

  // The pool hands out the same buffer again; it travels by id and meets the same mapping.
  auto again = numbered(pool, 7);
  // The pool hands out the same buffer object it got back.
  ASSERT_EQ(again.get(), firstRaw);
  ASSERT_TRUE(queue->enqueue(sampleOf(std::move(again))));
  ASSERT_TRUE(sink->waitForSamples(1));
  std::lock_guard lock(sink->mutex);
  // The extension meets this buffer id again and delivers the same mapped object, now showing the
  // new first byte, 7.
  EXPECT_EQ(sink->received[0]->imageBuffer().get(), mappedFirst);
  EXPECT_EQ(sink->received[0]->imageBuffer()->baseAddress()[0], 7);
}

TEST_F(CmioTransport, ManyDistinctPicturesKeepTheExtensionBounded) {
  DeviceSystem writer(registry);
  auto ids = find(writer);
  auto queue = writer.copyBufferQueue(ids.sink);
  ASSERT_EQ(writer.startStream(ids.device, ids.sink), Status::ok);
  // Each iteration creates a new buffer, so the run sends more than twice as many distinct
  // pictures as the extension may remember.
  const std::size_t total = wire::kMaxKnownBuffers * 2 + 3;
  for (std::size_t i = 0; i < total; ++i) {
    auto b = media::PixelBuffer::create(32, 8);  // a new buffer every time
    b->mutableBaseAddress()[0] = std::uint8_t(i);
    ASSERT_TRUE(queue->enqueue(sampleOf(b)));
    ASSERT_TRUE(sink->waitForSamples(1)) << i;
    {
      std::lock_guard lock(sink->mutex);
      ASSERT_EQ(sink->received[0]->imageBuffer()->baseAddress()[0], std::uint8_t(i));
    }
    sink->dropSamples();
    // After every picture, the extension remembers at most kMaxKnownBuffers of them, so older ones
    // must be forgotten along the way.
    EXPECT_LE(provider->stats().picturesRemembered, wire::kMaxKnownBuffers);
  }
}

TEST_F(CmioTransport, ReadersGetReadOnlyPicturesAndLoseFramesTheyHoard) {
  DeviceSystem reading(registry);
  auto ids = find(reading);
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<media::SampleBufferPtr> got;
  // Opening the reader with format index 1 sets the source's active format and starts it, as the
  // next two checks show.
  auto reader = reading.openReader(ids.device, ids.source, 1, [&](media::SampleBufferPtr s) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(s));
    arrived.notify_all();
  });
  ASSERT_TRUE(reader);
  EXPECT_EQ(source->activeIndex, 1);
  EXPECT_EQ(source->starts, 1);
  auto waitCount = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, test::kPatience, [&] { return got.size() >= n; });
  };

  auto pool = media::PixelBufferPool::make(64, 48, 16);
  for (std::uint8_t n = 1; n <= wire::kMaxFramesPerReader + 2; ++n) {
    // The third argument becomes the presentation time: picture n carries 1000 + n, so picture i +
    // 1 carries 1001 + i.
    source->stream->send(sampleOf(numbered(pool, n)), 0, 1000 + n);
  }
  ASSERT_TRUE(waitCount(wire::kMaxFramesPerReader));
  // The reader holds all it may: the rest were skipped for it.
  EXPECT_EQ(provider->stats().framesSkipped, 2u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), wire::kMaxFramesPerReader);
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto b = got[i]->imageBuffer();
      EXPECT_EQ(b->baseAddress()[0], i + 1);
      EXPECT_EQ(got[i]->presentationTime.value, std::int64_t(1001 + i));
      EXPECT_EQ(b->mutableBaseAddress(), nullptr);
      // Not even the descriptor it was given maps for writing, nor a reopen of it.
      EXPECT_EQ(::mmap(nullptr, b->dataSize(), PROT_READ | PROT_WRITE, MAP_SHARED, b->fd(), 0),
                MAP_FAILED);
      // Reopening the descriptor through /proc may fail outright; only when it succeeds is a
      // writable mapping attempted.
      UniqueFd rw(::open(("/proc/self/fd/" + std::to_string(b->fd())).c_str(), O_RDWR));
      if (rw) {
        EXPECT_EQ(::mmap(nullptr, b->dataSize(), PROT_READ | PROT_WRITE, MAP_SHARED, rw.get(), 0),
                  MAP_FAILED);
      }
    }
    // Clearing the list releases every picture, which should empty the pool below.
    got.clear();  // every picture goes back
  }
  ASSERT_TRUE(test::eventually([&] { return pool->inUse() == 0; }));
  // With its pictures given back, the reader is sent frames again.
  source->stream->send(sampleOf(numbered(pool, 9)), 0, 2000);
  ASSERT_TRUE(waitCount(1));
  // The reader's stop reaches the source once.
  EXPECT_EQ(reader->stop(), Status::ok);
  EXPECT_EQ(source->stops, 1);
}

TEST_F(CmioTransport, AnotherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the door wide so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(registry.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(socketPath(registry, kUID).c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child switches to another uid and gid. Its exit code tells the outcome: 2 if switching
    // fails, 3 if connect fails, 1 if it is not hung up on, 0 if it is.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = socketPath(registry, kUID).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    _exit(hungUp(fd) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the extension must hang up on another user";
  // The sources share one Events log, so an empty snapshot means no connect was logged at all.
  EXPECT_EQ(providerSource->events.snapshot().size(), 0u) << "and never tell the provider";
}

// Each case: what a misbehaving client sends after the welcome. It is dropped; the device
// keeps serving a well-behaved reader.
struct BadPeerCase {
  const char* what;
  bool startsSink;  // first starts the sink stream and waits for a consume request
  std::function<void(int fd, const wire::Welcome&, std::uint64_t requestSeq)> misbehave;
  // It says nothing at all: the service's idle timeout is short, and the drop counts as idle.
  bool silent = false;
};

// Shortens the idle timeout for the silent case before the fixture's SetUp publishes the service.
class CmioBadPeer : public CmioTransport, public ::testing::WithParamInterface<BadPeerCase> {
 protected:
  void SetUp() override {
    if (GetParam().silent) idleTimeout = 300ms;
    CmioTransport::SetUp();
  }
};

TEST_P(CmioBadPeer, IsDroppedAndOthersAreStillServed) {
  const auto& c = GetParam();
  DeviceSystem reading(registry);
  auto ids = find(reading);
  std::atomic<int> frames{0};
  // The reader keeps the source streaming throughout, so the test can show it still gets frames
  // after the bad peer is dropped.
  auto reader =
      reading.openReader(ids.device, ids.source, 0, [&](media::SampleBufferPtr) { ++frames; });
  ASSERT_TRUE(reader);

  auto raw = rawConnect();
  ASSERT_NE(raw.welcome.device, 0u);
  std::uint64_t seq = 0;
  if (c.startsSink) {
    // Returns the sequence number of the sink's pending consume request, or 0 if none came.
    seq = raw.startSinkAndAwaitRequest();
    ASSERT_NE(seq, 0u);
  }
  auto before = provider->stats();
  const auto descriptorsBefore = test::openDescriptors(::getpid());
  c.misbehave(raw.fd.get(), raw.welcome, seq);
  EXPECT_TRUE(hungUp(raw.fd.get())) << c.what;
  auto after = provider->stats();
  // A silent peer is counted as idle, not as dropped for misbehaving.
  EXPECT_EQ(after.clientsDropped, before.clientsDropped + (c.silent ? 0 : 1));
  EXPECT_EQ(after.idleClientsDropped, before.idleClientsDropped + (c.silent ? 1 : 0));
  // Whatever the client sent along is closed with its connection (this process is both ends).
  EXPECT_TRUE(test::eventually([&] {
    const auto now = test::openDescriptors(::getpid());
    // The current descriptors must be a subset of those open before. std::includes assumes both
    // lists are sorted.
    return std::includes(descriptorsBefore.begin(), descriptorsBefore.end(), now.begin(),
                         now.end());
  })) << c.what;

  auto pool = media::PixelBufferPool::make(64, 48, 4);
  int framesBefore = frames;
  // A frame sent after the drop must still reach the well-behaved reader.
  source->stream->send(sampleOf(numbered(pool, 1)), 0, 1);
  EXPECT_TRUE(test::eventually([&] { return frames > framesBefore; })) << c.what;
  EXPECT_TRUE(reader->isConnected());
}

// Builds an answer to consume request `seq` on streams[1], the sink in the order publish uses.
// withFd controls whether the picture reference claims to carry a descriptor.
wire::SinkBuffer sinkBufferFor(const wire::Welcome& w, std::uint64_t seq,
                               const media::PixelBuffer& b, bool withFd) {
  wire::SinkBuffer m;
  m.stream = w.streams[1].object;
  m.requestSeq = seq;
  m.sequenceNumber = 1;
  m.picture = pictureRef(b, withFd);
  return m;
}

// A descriptor of -1 sends no descriptor; the send may take up to 1000 ms.
void sendWith(int fd, const wire::Message& m, int descriptor) {
  auto bytes = wire::encode(m);
  wire::sendPacket(fd, bytes, descriptor, 1000);
}

const BadPeerCase kBadPeers[] = {
    {"says nothing after the welcome", false, [](int, const wire::Welcome&, std::uint64_t) {},
     true},
    {"truncated message", false,
     [](int fd, const wire::Welcome& w, std::uint64_t) {
       auto bytes = wire::encode(wire::ConsumeRequest{w.device, 1});
       // Only the first 6 bytes of the encoded request are sent.
       wire::sendPacket(fd, std::span(bytes.data(), 6), -1, 1000);
     }},
    {"unknown message type", false,
     [](int fd, const wire::Welcome&, std::uint64_t) {
       // A message type the decoder does not know.
       std::vector<std::uint8_t> bytes{0x63, 0, 0, 0};
       wire::sendPacket(fd, bytes, -1, 1000);
     }},
    {"a message only the extension sends", false,
     [](int fd, const wire::Welcome& w, std::uint64_t) { sendWith(fd, w, -1); }},
    {"release of a picture it was never given", false,
     [](int fd, const wire::Welcome&, std::uint64_t) { sendWith(fd, wire::Release{12345}, -1); }},
    {"forget of an id it never sent", false,
     [](int fd, const wire::Welcome&, std::uint64_t) { sendWith(fd, wire::Forget{999}, -1); }},
    {"a descriptor on a message that carries none", false,
     [](int fd, const wire::Welcome& w, std::uint64_t) {
       // A request the device would answer, but for the descriptor it brings along.
       wire::Request r;
       r.requestId = 1;
       r.op = wire::RequestOp::getProperties;
       r.object = w.device;
       r.keys = {Property::deviceModel};
       auto b = media::PixelBuffer::create(8, 8);
       sendWith(fd, r, b->fd());
     }},
    {"unsealed memfd", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto b = media::PixelBuffer::create(16, 16);
       // The memfd has the picture's size but no seals.
       UniqueFd plain(memfd_create("plain", MFD_CLOEXEC));
       ASSERT_EQ(ftruncate(plain.get(), off_t(b->dataSize())), 0);
       sendWith(fd, sinkBufferFor(w, seq, *b, true), plain.get());
     }},
    {"memfd smaller than the picture", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto small = media::PixelBuffer::create(16, 4);
       auto big = media::PixelBuffer::create(16, 16);
       auto m = sinkBufferFor(w, seq, *big, true);
       // The message describes a 16x16 picture, but the descriptor attached belongs to a 16x4 one.
       sendWith(fd, m, small->fd());
     }},
    {"picture id never sent", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto b = media::PixelBuffer::create(16, 16);
       // With no descriptor, the reference must name a picture id the client has sent before, and
       // this one was never sent.
       sendWith(fd, sinkBufferFor(w, seq, *b, false), -1);
     }},
    {"picture without its descriptor", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto b = media::PixelBuffer::create(16, 16);
       // The reference claims a descriptor, but none is attached.
       sendWith(fd, sinkBufferFor(w, seq, *b, true), -1);
     }},
    {"answer to a consume request never made", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto b = media::PixelBuffer::create(16, 16);
       // Answers a request sequence number five past the pending one.
       sendWith(fd, sinkBufferFor(w, seq + 5, *b, true), b->fd());
     }},
    {"sink buffer for the source stream", true,
     [](int fd, const wire::Welcome& w, std::uint64_t seq) {
       auto b = media::PixelBuffer::create(16, 16);
       auto m = sinkBufferFor(w, seq, *b, true);
       // Sends the answer to the source stream instead of the sink.
       m.stream = w.streams[0].object;
       sendWith(fd, m, b->fd());
     }},
    {"too many requests at once", false,
     [](int fd, const wire::Welcome& w, std::uint64_t) {
       // Never reads its replies and keeps asking; the socket fills or the limit trips.
       for (std::uint32_t i = 1; i <= 5000; ++i) {
         wire::Request r;
         r.requestId = i;
         r.op = wire::RequestOp::getProperties;
         r.object = w.device;
         auto bytes = wire::encode(r);
         // Stops as soon as a send fails to go out within 100 ms.
         if (wire::sendPacket(fd, bytes, -1, 100) != wire::SendResult::sent) break;
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, CmioBadPeer, ::testing::ValuesIn(kBadPeers),
                         [](const ::testing::TestParamInfo<BadPeerCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != 0; ++p) {
                             // Every character that is not a letter or digit becomes an
                             // underscore, since gtest parameter names may contain only letters,
                             // digits and underscores.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
