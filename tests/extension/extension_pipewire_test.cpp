// The camera as a PipeWire source, read by an independent program (GStreamer's pipewiresrc) on a
// private PipeWire stack that this binary starts once: in process, what the consumers do counts
// as what readers of our transport do; with the real extension program fed by a sink writer, the
// consumers get its pictures (the phone's stamp readable), black when it stops, two at once, one
// replaced by another, and the node comes back after the extension or PipeWire restarts, or
// when PipeWire starts after the extension.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "camera_programs.h"
#include "extension/pipewire_source.h"
#include "extension/stream_sources.h"
#include "platform/cmio/registry.h"
#include "platform/pipewire/pipewire_camera_nodes.h"
#include "platform/pipewire/pipewire_loop.h"
#include "provider_test.h"
#include "test_support/camera_extension_test.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/pipewire_consumer.h"
#include "test_support/pipewire_stack_test.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::readFile;

using Frame = test::PipeWireCameraConsumer::Frame;

using test::stack;

constexpr const char* kNodeName = "orvanta-camera";

bool isBlack(const Frame& f) { return f.black; }
bool isStamped(const Frame& f) { return f.stamp.has_value(); }

// Whether the stack lists a node of that name (and its properties when it does).
std::optional<std::string> nodeInfo(const std::string& name) {
  const std::string out = stack().tool({"pw-cli", "ls", "Node"}).out;
  const auto at = out.find("node.name = \"" + name + "\"");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = out.rfind("\tid ", at);
  const auto end = out.find("\tid ", at);
  return out.substr(begin == std::string::npos ? 0 : begin,
                    end == std::string::npos ? std::string::npos : end - begin);
}

// The node of that name as pw-dump describes it (properties, state, parameters); nothing when the
// stack lists none.
std::optional<nlohmann::json> nodeDump(const std::string& name) {
  const auto all = nlohmann::json::parse(stack().tool({"pw-dump"}).out, nullptr, false);
  if (!all.is_array()) return std::nullopt;
  for (const auto& object : all) {
    const auto props =
        object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (object.value("type", "") == "PipeWire:Interface:Node" &&
        props.value("node.name", "") == name) {
      return object;
    }
  }
  return std::nullopt;
}

// The node's parameters of one kind ("EnumFormat", "Format"); empty when it has none.
nlohmann::json nodeParams(const nlohmann::json& node, const std::string& id) {
  const auto params = node["info"].value("params", nlohmann::json::object());
  return params.value(id, nlohmann::json::array());
}

// The id of node `node`'s port of that direction ("in", "out"); empty when it has none.
std::string portOf(std::uint32_t node, const std::string& direction) {
  const auto all = nlohmann::json::parse(stack().tool({"pw-dump"}).out, nullptr, false);
  if (!all.is_array()) return "";
  for (const auto& object : all) {
    if (object.value("type", "") != "PipeWire:Interface:Port") continue;
    const auto info = object.value("info", nlohmann::json::object());
    const auto props = info.value("props", nlohmann::json::object());
    if (info.value("direction", "") == direction && props.value("node.id", 0u) == node) {
      return std::to_string(object.value("id", 0u));
    }
  }
  return "";
}

// The frame numbers of stamped pictures rise (a consumer sees the newest picture each time).
bool numbersRise(const std::vector<Frame>& frames) {
  std::uint32_t last = 0;
  for (const auto& f : frames) {
    if (!f.stamp) continue;
    if (f.stamp->frameNumber < last) return false;
    last = f.stamp->frameNumber;
  }
  return true;
}

// A reader that opens a PipeWire camera as Chromium does: it takes the node from the registry
// (by serial here, by id in Chromium) and at once connects a stream that names it, asking for
// 32-bit BGRA of any size; the session manager links the two. When that node goes, the stream
// does not follow another (node.dont-reconnect): it waits for pictures that never come. With
// autoconnect off, nobody links it: it stays on its way to the node until the test links it.
// With keep, it never gives a buffer back, as a reader that crashed while it held them.
class ChromiumLikeReader {
 public:
  ChromiumLikeReader(const std::string& serial, bool autoconnect, bool keep = false) : keep_(keep) {
    if (!loop_.open("test.reader") || !loop_.start()) return;
    loop_.lock();
    core_ = pw_context_connect(loop_.context(), nullptr, 0);
    if (core_ != nullptr) connect(serial, autoconnect);
    loop_.unlock();
  }
  ~ChromiumLikeReader() {
    loop_.close([this] {
      if (stream_ != nullptr) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
      }
      if (core_ != nullptr) pw_core_disconnect(core_);
    });
  }
  ChromiumLikeReader(const ChromiumLikeReader&) = delete;
  ChromiumLikeReader& operator=(const ChromiumLikeReader&) = delete;

  bool connected() const { return connected_; }
  std::uint64_t pictures() const { return pictures_.load(); }
  bool waitForPictures(std::uint64_t n, std::chrono::milliseconds limit) const {
    return test::eventually([&] { return pictures_.load() >= n; }, limit);
  }
  // The stream's node, once the daemon has made it; SPA_ID_INVALID before.
  std::uint32_t nodeID() {
    loop_.lock();
    const std::uint32_t id = stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
    loop_.unlock();
    return id;
  }

 private:
  void connect(const std::string& serial, bool autoconnect) {
    stream_ = pw_stream_new(
        core_, "Chromium-like reader",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, serial.c_str(),
                          PW_KEY_NODE_AUTOCONNECT, autoconnect ? "true" : "false", nullptr));
    if (stream_ == nullptr) return;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = &ChromiumLikeReader::onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    spa_rectangle size{1280, 720}, minSize{1, 1}, maxSize{4096, 4096};
    spa_fraction rate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)))};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT |
                                       (autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0));
    connected_ = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) == 0;
  }

  static void onProcess(void* data) {
    auto* self = static_cast<ChromiumLikeReader*>(data);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
      const spa_data& d = buffer->buffer->datas[0];
      if (d.chunk != nullptr && d.chunk->size > 0) ++self->pictures_;
      if (!self->keep_) pw_stream_queue_buffer(self->stream_, buffer);
    }
  }

  pipewire::ThreadLoop loop_;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool connected_ = false;
  const bool keep_;
  std::atomic<std::uint64_t> pictures_{0};
};

// --- in process: the extension's classes and the node in this process

class PipeWireSourceInProcess : public test::ProviderTest<test::InProcessPipeWireTest> {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (HasFatalFailure()) return;
    PipeWireSourceOptions options;
    options.nodeName = nodeName;
    options.deviceIdentifier = kDeviceIdentifier;
    options.driverVersion = "1.2.3";
    node =
        PipeWireSource::start(provider->deviceSource, provider->provider->callbackQueue(), options);
    ASSERT_TRUE(node);
    ASSERT_TRUE(test::eventually([&] { return nodeInfo(nodeName).has_value(); }, 20s));
  }
  void TearDown() override {
    if (node) node->stop();
    ProviderTest::TearDown();
  }

  std::unique_ptr<test::PipeWireCameraConsumer> consume(int width, int height) {
    auto c = std::make_unique<test::PipeWireCameraConsumer>(stack().environment(), nodeName, width,
                                                            height, dir.path() / "consumer.err");
    EXPECT_TRUE(c->started());
    return c;
  }
  std::uint32_t readers() { return provider->deviceSource->streamingCounter.load(); }
  std::int64_t format() { return provider->deviceSource->activeFormatIndex.load(); }

  // The node's serial as a program reads it from the registry; empty when it is not listed.
  std::string serialNow() {
    const auto listed = cameras->list();
    if (!listed) return "";
    for (const auto& camera : *listed) {
      if (camera.name == nodeName) return camera.serial;
    }
    return "";
  }
  // Whether the daemon lists no current format for the node (none chosen, or taken back).
  bool noFormatChosen() {
    const auto dumped = nodeDump(nodeName);
    return dumped && nodeParams(*dumped, "Format").empty();
  }
  std::string nodeText() { return nodeDump(nodeName).value_or("none").dump(2); }

  // A V4L2 program started through pw-v4l2 that reads 5 pictures of that size ("1280x720")
  // from the node: how many it read before it ended, or was given up on after 20 s.
  int v4l2Pictures(const std::string& size) {
    auto env = stack().environment();
    env.push_back("PIPEWIRE_V4L2_TARGET=" + serialNow());
    const auto result =
        test::daemon::run({"pw-v4l2", "ffmpeg", "-v", "quiet", "-f", "v4l2", "-video_size", size,
                           "-i", "/dev/video0", "-frames:v", "5", "-f", "framemd5", "-"},
                          env, 20s);
    // One line per picture; the head's lines start with '#'.
    int pictures = 0;
    std::stringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      pictures += !line.empty() && line[0] != '#';
    }
    return pictures;
  }

  const std::string nodeName = "orvanta-camera-in-process";
  std::shared_ptr<PipeWireSource> node;
  std::shared_ptr<pipewire::CameraNodes> cameras = pipewire::makePipeWireCameraNodes();
};

TEST_F(PipeWireSourceInProcess, TheNodeIsACameraWhereProgramsLookForOne) {
  const auto info = nodeInfo(nodeName);
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("media.class = \"Video/Source\""), std::string::npos) << *info;
  EXPECT_NE(info->find("node.description = \"Orvanta Camera\""), std::string::npos) << *info;
  const std::string props =
      stack().tool({"pw-cli", "info", std::to_string(node->stats().nodeID)}).out;
  EXPECT_NE(props.find("media.role = \"Camera\""), std::string::npos) << props;
  EXPECT_NE(props.find(std::string("orvanta.device.id = \"") + kDeviceIdentifier + "\""),
            std::string::npos)
      << props;
  EXPECT_NE(props.find("orvanta.driver.version = \"1.2.3\""), std::string::npos) << props;
  // The five sizes are offered.
  const std::string formats =
      stack()
          .tool({"pw-cli", "enum-params", std::to_string(node->stats().nodeID), "EnumFormat"})
          .out;
  for (const auto& f : camOutputFormats) {
    EXPECT_NE(formats.find(std::to_string(f.width) + "x" + std::to_string(f.height)),
              std::string::npos)
        << f.width << "x" << f.height << "\n"
        << formats;
  }
}

// Every offer is one pixel format and one size, never a choice: consumers such as Chromium's
// camera code skip an offer whose pixel format is a choice, and know BGRA but not BGRx.
TEST_F(PipeWireSourceInProcess, EveryOfferIsOneFixedFormatAndEverySizeComesInBGRA) {
  const auto node = nodeDump(nodeName);
  ASSERT_TRUE(node);
  const auto offers = nodeParams(*node, "EnumFormat");
  ASSERT_FALSE(offers.empty()) << node->dump(2);
  std::set<std::pair<int, int>> bgra;
  for (const auto& offer : offers) {
    // pw-dump shows a choice as an object of alternatives, a fixed value as the value.
    ASSERT_TRUE(offer["format"].is_string()) << offer.dump();
    const auto& size = offer["size"];
    ASSERT_TRUE(size.is_object() && size.size() == 2 && size["width"].is_number() &&
                size["height"].is_number())
        << offer.dump();
    EXPECT_EQ(offer["framerate"], nlohmann::json({{"num", 30}, {"denom", 1}})) << offer.dump();
    EXPECT_TRUE(offer["format"] == "BGRA" || offer["format"] == "BGRx") << offer.dump();
    if (offer["format"] == "BGRA")
      bgra.insert({size["width"].get<int>(), size["height"].get<int>()});
  }
  for (const auto& f : camOutputFormats) {
    EXPECT_EQ(bgra.count({f.width, f.height}), 1u) << f.width << "x" << f.height;
  }
  // The first offer is the default: 1280x720 in BGRA.
  EXPECT_EQ(offers[0]["format"], "BGRA");
  EXPECT_EQ(offers[0]["size"], nlohmann::json({{"width", 1280}, {"height", 720}}));
}

// A program that reads cameras through V4L2, started with pw-v4l2, takes the node's current
// format when it has one, whatever size it asks for: once the last consumer has left, the node
// has none, and the next program gets the size it asks for.
TEST_F(PipeWireSourceInProcess, OnceTheLastConsumerLeftTheNextGetsTheSizeItAsksFor) {
  ASSERT_FALSE(test::daemon::findProgram("pw-v4l2").empty()) << "pw-v4l2 (pipewire-v4l2) missing";
  const auto published = node->stats().nodeID;
  // What a V4L2 program gets when it asks for a size: "width,height".
  const auto v4l2Size = [&](const std::string& size) {
    const auto node = nodeDump(nodeName);
    if (!node) return std::string("no node");
    auto env = stack().environment();
    env.push_back("PIPEWIRE_V4L2_TARGET=" + (*node)["info"]["props"]["object.serial"].dump());
    const auto result = test::daemon::run(
        {"pw-v4l2", "ffprobe", "-v", "quiet", "-f", "v4l2", "-video_size", size, "-i",
         "/dev/video0", "-show_entries", "stream=width,height", "-of", "csv=p=0"},
        env, 60s);
    return result.out.substr(0, result.out.find('\n'));
  };

  // A consumer chooses portrait and leaves.
  {
    auto portrait = consume(720, 1280);
    ASSERT_TRUE(portrait->waitForPictures(0, 5, isBlack, 20s)) << portrait->count();
    EXPECT_EQ(node->stats().width, 720);
  }
  ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
  EXPECT_TRUE(test::eventually([&] { return noFormatChosen(); }, 20s)) << nodeText();

  // Programs through pw-v4l2 get what they ask for, one after another.
  for (const std::string size : {"1280x720", "720x1280", "1280x720"}) {
    SCOPED_TRACE(size);
    std::string expected = size;
    expected[expected.find('x')] = ',';
    EXPECT_EQ(v4l2Size(size), expected);
    ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
    EXPECT_TRUE(test::eventually([&] { return noFormatChosen(); }, 20s)) << nodeText();
  }
  // All on the node that was published first: a program that found it keeps reaching it.
  EXPECT_EQ(node->stats().nodeID, published);
  EXPECT_EQ(node->stats().connections, 1u);
}

// V4L2 programs started through pw-v4l2 one after another, each a moment after the last one
// left (the node idle, not yet suspended: the daemon hands the node's buffers as they are to the
// next link), all get pictures, whether they ask for the size the last one had or another.
// pw-v4l2 gives every buffer back once before its program has read any, each time one count
// lower on the buffers' busy counts: left so, the second program got nothing at all.
TEST_F(PipeWireSourceInProcess, V4l2ProgramsOneAfterAnotherAllGetPictures) {
  ASSERT_FALSE(test::daemon::findProgram("pw-v4l2").empty()) << "pw-v4l2 (pipewire-v4l2) missing";
  ASSERT_EQ(v4l2Pictures("1280x720"), 5);
  const struct {
    std::chrono::milliseconds gap;
    const char* size;
  } starts[] = {{0ms, "1280x720"}, {1000ms, "720x1280"}, {3000ms, "1280x720"}, {0ms, "720x720"}};
  for (const auto& start : starts) {
    SCOPED_TRACE(testing::Message()
                 << start.size << " " << start.gap.count() << " ms after the last one left");
    ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
    std::this_thread::sleep_for(start.gap);
    ASSERT_EQ(v4l2Pictures(start.size), 5) << "written " << node->stats().framesWritten
                                           << ", no free buffer " << node->stats().framesSkipped;
  }
}

// A reader that stays while V4L2 programs come and go through pw-v4l2 keeps getting pictures,
// and so does each program: the node is never without a reader between them.
TEST_F(PipeWireSourceInProcess, AReaderKeepsReadingWhileV4l2ProgramsComeAndGo) {
  ASSERT_FALSE(test::daemon::findProgram("pw-v4l2").empty()) << "pw-v4l2 (pipewire-v4l2) missing";
  ChromiumLikeReader reader(serialNow(), true);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.waitForPictures(10, 20s)) << reader.pictures();
  for (int program = 0; program < 3; ++program) {
    SCOPED_TRACE(testing::Message() << "program " << program);
    ASSERT_EQ(v4l2Pictures("1280x720"), 5);
    ASSERT_TRUE(test::eventually([&] { return readers() == 1; }, 20s));
    const auto seen = reader.pictures();
    EXPECT_TRUE(reader.waitForPictures(seen + 10, 20s)) << reader.pictures();
  }
}

// A reader that ended while it held every buffer it had got (it crashed, or was killed) holds
// nothing once it has gone: the next one, a moment later, reads.
TEST_F(PipeWireSourceInProcess, AReaderThatEndedHoldingBuffersHoldsThemNoLonger) {
  const auto skipped = [&] { return node->stats().framesSkipped; };
  {
    ChromiumLikeReader keeper(serialNow(), true, true);
    ASSERT_TRUE(keeper.connected());
    // It holds them all once the node finds no free buffer.
    ASSERT_TRUE(test::eventually([&] { return skipped() > 0; }, 20s)) << keeper.pictures();
  }
  ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
  ChromiumLikeReader next(serialNow(), true);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(next.waitForPictures(10, 20s)) << next.pictures() << ", no free buffer " << skipped();
}

// A page that stops its camera and opens it again: its browser found the node (its id or serial)
// while the last reader was still there or leaving, and connects a moment later, or much later.
// Whatever the gap, the node it found is there and sends (had it gone, the reader would wait
// for pictures for good, as Chromium does), and it has no format chosen in the gap.
TEST_F(PipeWireSourceInProcess, AReaderReachesTheNodeItFoundWhateverTheGap) {
  const auto published = node->stats().nodeID;
  // 6 s: the session manager has suspended the idle node, which has its offers published again.
  for (const auto gap : {0ms, 300ms, 1000ms, 6000ms}) {
    SCOPED_TRACE(testing::Message() << "opened " << gap.count() << " ms after the last left");
    auto last = consume(720, 1280);
    ASSERT_TRUE(last->waitForPictures(0, 5, isBlack, 20s)) << last->count();
    const std::string found = serialNow();
    ASSERT_FALSE(found.empty());
    last->kill();
    ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
    std::this_thread::sleep_for(gap);

    ChromiumLikeReader reader(found, true);
    ASSERT_TRUE(reader.connected());
    EXPECT_TRUE(reader.waitForPictures(10, 20s)) << reader.pictures() << "\n"
                                                 << readFile(dir.path() / "ext.log");
    // Its own size, not the one the last reader had chosen.
    EXPECT_TRUE(test::eventually([&] { return node->stats().width == 1280; }, 20s))
        << node->stats().width << "x" << node->stats().height;
    EXPECT_EQ(node->stats().nodeID, published);
  }
  EXPECT_TRUE(test::eventually([&] { return readers() == 0 && noFormatChosen(); }, 20s))
      << nodeText();
}

// A reader on its way to the node when its last reader leaves (its stream names the node;
// nobody has linked it yet, as a session manager slow to get to it leaves it): the node stays,
// however long that takes, and the reader reads once it is linked.
TEST_F(PipeWireSourceInProcess, TheNodeStaysForAReaderOnItsWay) {
  auto first = consume(1280, 720);
  ASSERT_TRUE(first->waitForPictures(0, 5, isBlack, 20s));
  const auto published = node->stats().nodeID;
  ChromiumLikeReader reader(serialNow(), false);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(test::eventually([&] { return reader.nodeID() != SPA_ID_INVALID; }, 20s));
  first->kill();
  ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));

  // Well past the moment the node was left idle: nothing may happen to it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(node->stats().nodeID, published);
  EXPECT_TRUE(nodeInfo(nodeName).has_value());

  const auto linked = stack().tool(
      {"pw-link", portOf(node->stats().nodeID, "output"), portOf(reader.nodeID(), "input")});
  EXPECT_EQ(linked.exitCode, 0) << linked.out;
  EXPECT_TRUE(reader.waitForPictures(10, 20s)) << reader.pictures();
  EXPECT_TRUE(test::eventually([&] { return readers() == 1; }, 20s));
}

// A reader on its way that gives up before it is linked holds nothing back: once the last reader
// has left, the node has no format chosen, whether or not that one is still on its way.
TEST_F(PipeWireSourceInProcess, AReaderThatLeavesBeforeItIsLinkedHoldsNothingBack) {
  auto first = consume(720, 1280);
  ASSERT_TRUE(first->waitForPictures(0, 5, isBlack, 20s));
  const auto published = node->stats().nodeID;
  {
    ChromiumLikeReader reader(serialNow(), false);
    ASSERT_TRUE(test::eventually([&] { return reader.nodeID() != SPA_ID_INVALID; }, 20s));
    first->kill();
    ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
    EXPECT_TRUE(test::eventually([&] { return noFormatChosen(); }, 20s)) << nodeText();
  }
  EXPECT_TRUE(test::eventually([&] { return noFormatChosen(); }, 20s)) << nodeText();
  EXPECT_EQ(node->stats().nodeID, published);
}

TEST_F(PipeWireSourceInProcess, EachLinkedConsumerIsAReaderAndItsSizeChoosesTheFormat) {
  EXPECT_EQ(readers(), 0u);
  auto first = consume(720, 720);
  // Linked: one reader, its size is the format every reader gets; black while nothing writes.
  ASSERT_TRUE(test::eventually([&] { return readers() == 1 && format() == 4; }, 20s))
      << readers() << " " << format() << "\n"
      << stack().output();
  EXPECT_TRUE(first->waitForPictures(0, 10, isBlack, 20s)) << first->count();
  EXPECT_EQ(node->stats().width, 720);
  EXPECT_EQ(node->stats().consumers, 1u);

  auto second = consume(720, 720);
  ASSERT_TRUE(test::eventually([&] { return readers() == 2; }, 20s));
  EXPECT_TRUE(second->waitForPictures(0, 10, isBlack, 20s));

  // A consumer killed stops counting; the other reads on.
  first->kill();
  ASSERT_TRUE(test::eventually([&] { return readers() == 1; }, 20s));
  const std::size_t seen = second->count();
  EXPECT_TRUE(second->waitForPictures(seen, 10, isBlack, 20s));
  second->kill();
  ASSERT_TRUE(test::eventually([&] { return readers() == 0; }, 20s));
  // No reader: the black-frame timer is gone.
  bool timerGone = false;
  provider->provider->callbackQueue()->sync(
      [&] { timerGone = provider->deviceSource->timer == nullptr; });
  EXPECT_TRUE(timerGone);
  EXPECT_GE(node->stats().framesWritten, 30u);
}

// --- the real extension program, fed by a sink writer

class PipeWireCameraProcesses : public test::CameraExtensionTest<> {
 protected:
  void SetUp() override {
    CameraExtensionTest::SetUp();
    env = environment(stack().environment());
  }
  void TearDown() override {
    consumers.clear();
    CameraExtensionTest::TearDown();
    // Whatever happened, the stack serves the next test.
    if (!stack().ok()) stack().restart();
  }

  std::size_t logLinesWith(const std::string& text) const {
    std::ifstream in(extLog());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  // The phone's pictures: 1280x720 at 30 fps with the stamp strip.
  std::unique_ptr<test::ChildProcess> startWriter() {
    auto child = test::ChildProcess::spawn(
        {test::buildPath("tests/extension/orvanta_test_camera_writer").string(), "1280", "720",
         "30", "stamp"},
        env, true, stderrFile("writer"));
    EXPECT_TRUE(child);
    if (child) {
      EXPECT_EQ(child->readLine(15s), "ready");
    }
    return child;
  }
  bool nodeThere() { return nodeInfo(kNodeName).has_value(); }
  test::PipeWireCameraConsumer& consume(int width = 1280, int height = 720) {
    // GStreamer's output, not checked for sanitizer reports.
    consumers.push_back(std::make_unique<test::PipeWireCameraConsumer>(
        stack().environment(), kNodeName, width, height, dir.path() / "consumer.log"));
    EXPECT_TRUE(consumers.back()->started());
    return *consumers.back();
  }

  std::vector<std::unique_ptr<test::PipeWireCameraConsumer>> consumers;
};

TEST_F(PipeWireCameraProcesses, AnotherProgramReadsThePhonesPicturesAndBlackWhenItStops) {
  ASSERT_TRUE(stack().ok()) << stack().output();
  auto extension = startExtension();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s)) << readFile(extLog());
  auto writer = startWriter();
  auto& consumer = consume();
  // The phone's own pictures, at the negotiated size, newest first.
  ASSERT_TRUE(consumer.waitForPictures(0, 30, isStamped, 30s)) << consumer.count() << " pictures\n"
                                                               << readFile(extLog());
  const auto pictures = consumer.frames();
  EXPECT_TRUE(numbersRise(pictures));
  std::set<std::uint32_t> numbers;
  for (const auto& f : pictures) {
    if (f.stamp) numbers.insert(f.stamp->frameNumber);
  }
  EXPECT_GE(numbers.size(), 30u);
  // The picture itself came through: the numbered flat colour below the strip.
  const auto& last = *std::find_if(pictures.rbegin(), pictures.rend(), isStamped);
  EXPECT_EQ(test::numberOf(&last.centre.b) % 4096, int(last.stamp->frameNumber % 4096));

  // The phone stops: black pictures follow.
  writer->kill();
  const std::size_t before = consumer.count();
  EXPECT_TRUE(consumer.waitForPictures(before, 30, isBlack, 20s)) << readFile(extLog());
  // The consumer was a reader all along, as the extension's log tells.
  EXPECT_GE(logLinesWith("source startStream"), 1u);
}

TEST_F(PipeWireCameraProcesses, AnotherSizeIsLetterboxedAndTwoConsumersReadAtOnce) {
  ASSERT_TRUE(stack().ok()) << stack().output();
  auto extension = startExtension();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s));
  auto writer = startWriter();
  // Portrait: the landscape picture between black bars above and below.
  auto& first = consume(720, 1280);
  const auto letterboxed = [](const Frame& f) {
    return !f.black && test::numberOf(&f.centre.b) >= 0 && f.top.b == 0 && f.top.g == 0 &&
           f.top.r == 0 && f.top.a == 0xFF;
  };
  ASSERT_TRUE(first.waitForPictures(0, 20, letterboxed, 30s)) << first.count() << " pictures\n"
                                                              << readFile(extLog());
  EXPECT_GE(logLinesWith("source 选格式 index=3 -> 720x1280"), 1u);

  // A second consumer of the same size reads at the same time.
  auto& second = consume(720, 1280);
  ASSERT_TRUE(second.waitForPictures(0, 20, letterboxed, 30s)) << second.count();
  const std::size_t firstSeen = first.count();
  EXPECT_TRUE(first.waitForPictures(firstSeen, 20, letterboxed, 20s));

  // One killed, another started: the new one reads, and so does the one that stayed.
  first.kill();
  auto& third = consume(720, 1280);
  EXPECT_TRUE(third.waitForPictures(0, 20, letterboxed, 30s)) << third.count();
  const std::size_t secondSeen = second.count();
  EXPECT_TRUE(second.waitForPictures(secondSeen, 20, letterboxed, 20s));
}

TEST_F(PipeWireCameraProcesses, TheNodeComesBackWhenTheExtensionIsRestarted) {
  ASSERT_TRUE(stack().ok()) << stack().output();
  auto extension = startExtension();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s));
  auto& before = consume();
  ASSERT_TRUE(before.waitForPictures(0, 10, isBlack, 30s));

  extension->kill();
  ASSERT_TRUE(test::eventually([&] { return !nodeThere(); }, 20s));
  before.kill();  // a consumer outliving its camera stalls silently; the user starts it again

  extension = startExtension();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s)) << readFile(extLog());
  auto writer = startWriter();
  auto& after = consume();
  EXPECT_TRUE(after.waitForPictures(0, 20, isStamped, 30s)) << after.count() << " pictures\n"
                                                            << readFile(extLog());
}

TEST_F(PipeWireCameraProcesses, TheNodeIsPublishedWhenPipeWireStartsLaterOrRestarts) {
  ASSERT_TRUE(stack().ok()) << stack().output();
  // No daemon yet: the camera runs on our transport, and says so once.
  stack().kill();
  auto extension = startExtension();
  std::this_thread::sleep_for(3s);  // several attempts to reach PipeWire
  EXPECT_EQ(logLinesWith("the camera is only on the Orvanta transport"), 1u) << readFile(extLog());
  EXPECT_TRUE(test::eventually(
      [&] { return fs::exists(cmio::socketPath(registry(), kDeviceIdentifier)); }));

  // PipeWire starts: the node appears without restarting the extension.
  ASSERT_TRUE(stack().restart()) << stack().output();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s)) << readFile(extLog());
  auto writer = startWriter();
  {
    auto& consumer = consume();
    EXPECT_TRUE(consumer.waitForPictures(0, 20, isStamped, 30s)) << consumer.count();
  }

  // PipeWire restarts under the running extension: the node comes back.
  consumers.clear();
  ASSERT_TRUE(stack().restart()) << stack().output();
  ASSERT_TRUE(test::eventually([&] { return nodeThere(); }, 20s)) << readFile(extLog());
  auto& consumer = consume();
  EXPECT_TRUE(consumer.waitForPictures(0, 20, isStamped, 30s)) << consumer.count() << "\n"
                                                               << readFile(extLog());
  EXPECT_GE(logLinesWith("pipewire: connection lost"), 1u);
  EXPECT_EQ(logLinesWith("pipewire: node published"), 2u);
}

}  // namespace
