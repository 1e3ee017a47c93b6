// The app model's state, start-up and phone callbacks on the virtual clock: initial values and
// derived values, the start-up sequence with its host override and developer switches, change
// announcements, and what each of the phone's messages does to the model, the camera, the
// preview and the microphone, with the log lines and their rate limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_model_fixture.h"
#include "support/bounded_text.h"
#include "test_support/h264_samples.h"
#include "test_support/offscreen_gui.h"
#include "test_support/other_user.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using test::AppModelTest;
using Field = AppModel::Field;

// --- the fresh model

TEST_F(AppModelTest, AFreshModelHasItsInitialValuesAndHasStartedNothing) {
  // Read before start and before any queued work runs, so these are the values the constructor
  // leaves; only the demo state is already filled in, equal to what makeDemoState builds.
  EXPECT_EQ(model->status(), "Searching for phones…");
  EXPECT_FALSE(model->displayState());
  EXPECT_FALSE(model->connectedTitle());
  EXPECT_FALSE(model->effectMessage());
  EXPECT_TRUE(model->devices().empty());
  EXPECT_TRUE(model->deviceNames().empty());
  EXPECT_FALSE(model->isConnected());
  EXPECT_FALSE(model->state());
  EXPECT_FALSE(model->demoMode());
  EXPECT_FALSE(model->demoAudio());
  EXPECT_FALSE(model->monitorAudio());
  EXPECT_FALSE(model->monitorError());
  EXPECT_EQ(model->demoState(), AppModel::makeDemoState());
  EXPECT_EQ(model->audioLevel(), 0.0f);
  EXPECT_EQ(model->lastTargetName(), "");
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_FALSE(model->authErrorMessage());
  EXPECT_EQ(model->authTargetName(), "");
  EXPECT_FALSE(model->audioSourceFormat());
  EXPECT_EQ(model->lastVideoFrameAt(), 0);
  EXPECT_EQ(model->connectedAt(), 0);

  // Draining the virtual clock's queues after construction must still leave the browser, the
  // connections, the watchdog, the camera listing and the announcements untouched: only start sets
  // them going.
  run();
  EXPECT_FALSE(model->started());
  EXPECT_EQ(browsersMade, 0);
  EXPECT_TRUE(connections.made.empty());
  EXPECT_FALSE(model->isWatchdogRunning());
  EXPECT_EQ(cameras->listings(), 0);
  EXPECT_TRUE(announced.empty());
}

TEST_F(AppModelTest, TheDemoStateHasTwoDemoCamerasWithTheFrontOneSelected) {
  // makeDemoState is static and needs no model; the end of this test compares the model's display
  // state in demo mode against this same value.
  const StreamState demo = AppModel::makeDemoState();
  EXPECT_EQ(demo.quality, 3);
  EXPECT_EQ(demo.aspect, 0);
  // Five aspect entries, each capped at 3240.
  EXPECT_EQ(demo.aspectCaps, std::vector<std::uint16_t>(5, 3240));
  // The front camera is listed first and is also the selected one, with its name copied into
  // deviceName.
  EXPECT_EQ(demo.devices, (std::vector<CameraInfo>{{"demo.front", "Demo Front Camera", "front"},
                                                   {"demo.back", "Demo Back Camera", "back"}}));
  EXPECT_EQ(demo.selectedDeviceID, "demo.front");
  EXPECT_EQ(demo.deviceName, "Demo Front Camera");
  EXPECT_FALSE(demo.avatarOn);
  EXPECT_FALSE(demo.faceBlurOn);
  EXPECT_EQ(demo.blurStrength, "medium");
  EXPECT_EQ(demo.voiceStyle, "off");
  EXPECT_EQ(demo.avatarCharacter, "male");
  EXPECT_FALSE(demo.muted);
  EXPECT_EQ(demo.audioQuality, 3);
  EXPECT_FALSE(demo.mirrorOn);
  EXPECT_EQ(demo.avatarCustomization, "");
  EXPECT_FALSE(demo.videoPaused);

  // Turning demo mode on after start makes displayState equal the demo state field by field.
  start();
  model->toggleDemo();
  ASSERT_TRUE(model->displayState());
  EXPECT_EQ(*model->displayState(), demo);
}

TEST_F(AppModelTest, DisplayNameAndConnectedTitleFollowTheirSources) {
  start();
  // Names come from a key-to-name map; a key with no entry is shown as the key itself, as the
  // second lookup shows.
  model->handleDeviceNames({{"k1", "Alice's Phone"}});
  EXPECT_EQ(model->displayName("k1"), "Alice's Phone");
  EXPECT_EQ(model->displayName("k2"), "k2");

  // Being connected alone gives no title: a title needs a target name from connect or a device
  // name from the phone's state.
  model->handleStatus("Connected", true);
  EXPECT_FALSE(model->connectedTitle()) << "no state and no target name";
  // connect records the service name as the last target; the status report after it turns that
  // name into the title.
  model->connect(net::Endpoint::service("Alice's Phone", "_orvanta._tcp"));
  model->handleStatus("Connected", true);
  EXPECT_EQ(model->connectedTitle(), "Alice's Phone");
  StreamState state;
  model->handleState(state);
  EXPECT_EQ(model->connectedTitle(), "Alice's Phone") << "an empty device name does not count";
  // Once the phone's state carries a non-empty device name it outranks the target name; a
  // disconnected status then clears the title whatever the sources hold.
  state.deviceName = "iPhone of Alice";
  model->handleState(state);
  EXPECT_EQ(model->connectedTitle(), "iPhone of Alice");
  model->handleStatus("Disconnected", false);
  EXPECT_FALSE(model->connectedTitle());
}

// --- announcements

TEST_F(AppModelTest, EachChangeOfAPublishedFieldIsAnnouncedOnceAfterTheOperation) {
  start();
  // announced is the fixture's record of every field announcement; clearing it after start leaves
  // only what the status change produces.
  announced.clear();
  std::vector<std::string> seen;
  // The observer reads the model inside the callback, so it sees the value in place when the
  // announcement is delivered, not when the change was made.
  model->addObserver([&](Field field) {
    if (field == Field::status) seen.push_back(model->status());
  });
  model->handleStatus("Connecting…", false);
  EXPECT_TRUE(seen.empty()) << "never inside the operation";
  // run drains the main queue, which is where the deferred announcements are delivered.
  run();
  EXPECT_EQ(seen, std::vector<std::string>{"Connecting…"});
  EXPECT_EQ(std::count(announced.begin(), announced.end(), Field::status), 1);

  announced.clear();
  // A status equal to the current one changes nothing, so nothing is queued for announcement.
  model->handleStatus("Connecting…", false);  // nothing changes
  run();
  EXPECT_TRUE(announced.empty());

  // An auth challenge changes two fields, and their announcements arrive in this order: the target
  // name first, then the prompt flag.
  model->handleAuthChallenge();
  run();
  EXPECT_EQ(announced, (std::vector<Field>{Field::authTargetName, Field::authPromptVisible}));
}

TEST_F(AppModelTest, ARemovedObserverAndAGoneModelHearNothing) {
  start();
  int calls = 0;
  // addObserver returns an id that removeObserver takes back; after removal even a level change
  // made later does not reach the callback.
  const auto id = model->addObserver([&](Field) { ++calls; });
  model->removeObserver(id);
  model->handleLevel(0.5f, {});
  run();
  EXPECT_EQ(calls, 0);

  model->addObserver([&](Field) { ++calls; });
  model->handleLevel(0.25f, {});
  // Both the model and the fixture's root are released before the queue runs, so the announcement
  // queued for the 0.25 level reaches no observer.
  model.reset();
  root.reset();
  run();
  EXPECT_EQ(calls, 0);
}

// --- start-up

TEST_F(AppModelTest, StartRunsOnceWithOneSetOfCallbacksObserverAndWatchdog) {
  // Calling start twice must build one browser and one watchdog; a second set would double the
  // statistics lines and status announcements counted below.
  model->start();
  model->start();
  run();
  EXPECT_TRUE(model->started());
  EXPECT_EQ(browsersMade, 1);
  EXPECT_TRUE(model->isWatchdogRunning());
  EXPECT_GE(cameras->listings(), 1) << "the camera was connected";
  // After start the virtual camera has a sink queue, the one the video tests later take pictures
  // from.
  ASSERT_TRUE(model->virtualCamera()->sinkQueue());

  // One watchdog: one statistics line per 2 seconds.
  advance(2.0);
  // The statistics line is counted after each two-second step: one watchdog gives one line per
  // step, a second would give two.
  EXPECT_EQ(cameraLogged("音频 收到帧="), 1);
  advance(2.0);
  EXPECT_EQ(cameraLogged("音频 收到帧="), 2);

  // One set of callbacks: one status per report.
  announced.clear();
  // connectPhone is the fixture's helper that brings the phone link up; with one set of callbacks
  // isConnected is announced exactly once.
  connectPhone();
  EXPECT_TRUE(model->isConnected());
  EXPECT_EQ(model->status(), "Connected");
  EXPECT_EQ(std::count(announced.begin(), announced.end(), Field::isConnected), 1);
}

TEST_F(AppModelTest, StartTurnsMonitoringOffAndLogsTheConsumerSwitches) {
  start();
  // Monitoring is off after start in both the model and the audio player.
  EXPECT_FALSE(model->monitorAudio());
  EXPECT_FALSE(model->audioPlayer()->monitoring());
  // With no switch set, the consumer line is logged once with all three flags false, and the
  // installation diagnostics line is absent.
  EXPECT_EQ(cameraLogged("consumer 触发=false tmp标记=false shared标记=false"), 1);
  EXPECT_EQ(cameraLogged("start() 已执行："), 0) << "only with the log flag file";
  EXPECT_FALSE(model->consumerSelfTest());
  EXPECT_FALSE(model->virtualCamera()->sourceActive()) << "no picture source yet";
  EXPECT_FALSE(model->virtualMic().routing()) << "nothing to route yet";
}

// One row of the host table: the host file's content, the defaults key's value and the host start
// dials, an empty optional meaning absent.
struct HostCase {
  const char* name;
  std::optional<std::string> file;  // the host file's bytes
  std::optional<std::string> key;   // "orvanta.host"
  std::optional<std::string> host;  // the host connected to
};

class HostOverrideTest : public AppModelTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostOverrideTest, TheHostFileOrTheDefaultsKeyNamesThePhoneToConnectTo) {
  // Each row sets up the file and the key before start, which is when the model reads them.
  const HostCase& c = GetParam();
  if (c.file) writeFile("/Users/Shared/Orvanta/host", *c.file);
  if (c.key) env->defaults->set("orvanta.host", *c.key);
  start();
  // Whether or not a host is named, start also browses for phones; a host only adds a direct
  // connection.
  EXPECT_EQ(browsersMade, 1) << "browsing runs either way";
  // With no host, no connection is made, the last target stays empty and no direct-connect line is
  // logged.
  if (!c.host) {
    EXPECT_TRUE(connections.made.empty());
    EXPECT_EQ(model->lastTargetName(), "");
    EXPECT_EQ(cameraLogged("直接连接主机 "), 0);
    return;
  }
  ASSERT_EQ(connections.made.size(), 1u);
  // A named host is dialled at port 52966 and becomes the last target, so the prompt and the title
  // can show it, and one direct-connect line names it.
  EXPECT_EQ(connections.last().endpoint(), net::Endpoint::hostPort(*c.host, 52966));
  EXPECT_EQ(model->lastTargetName(), *c.host);
  EXPECT_EQ(cameraLogged("直接连接主机 " + *c.host), 1);
}

// The file wins whenever trimming ordinary and Unicode blanks (no-break space, em space, line
// separator, CR, LF) leaves text; an empty, blank-only or non-UTF-8 file falls back to the key.
// The key is used untrimmed, so its leading space survives, and an empty key means no host.
INSTANTIATE_TEST_SUITE_P(
    Sources, HostOverrideTest,
    ::testing::Values(HostCase{"FileWinsTrimmed", "  10.1.2.3\n", "10.9.9.9", "10.1.2.3"},
                      HostCase{"UnicodeBlanksAreTrimmed", "\u00A0\u200310.1.2.3\u2028\r\n",
                               std::nullopt, "10.1.2.3"},
                      HostCase{"OnlyWhiteSpaceGivesWay", " \n\t ", "10.9.9.9", "10.9.9.9"},
                      HostCase{"EmptyFileGivesWay", "", "10.9.9.9", "10.9.9.9"},
                      HostCase{"NotUtf8GivesWay",
                               "\xff\xfe"
                               "10.1.2.3",
                               "10.9.9.9", "10.9.9.9"},
                      HostCase{"KeyPassedOnUnchanged", std::nullopt, " 10.9.9.9", " 10.9.9.9"},
                      HostCase{"EmptyKeyIsNoHost", std::nullopt, "", std::nullopt},
                      HostCase{"Neither", std::nullopt, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST_F(AppModelTest, AFolderAtTheHostFilesPlaceIsNoHost) {
  // A directory at the host file's path counts as no file, so the defaults key decides, as in the
  // table's fallback rows.
  std::filesystem::create_directories(place("/Users/Shared/Orvanta/host"));
  env->defaults->set("orvanta.host", "10.9.9.9");
  start();
  ASSERT_EQ(connections.made.size(), 1u);
  EXPECT_EQ(connections.last().endpoint(), net::Endpoint::hostPort("10.9.9.9", 52966));
}

// The five developer features; each switch row turns on exactly one.
enum class Feature { demo, demoAudio, monitor, activate, consumerTest };

// One switch row: a Boolean defaults key or a path, with folder telling whether the path is made
// as a directory rather than an empty file.
struct SwitchCase {
  const char* name;
  Feature feature;
  const char* key;   // a user-defaults Boolean, or
  const char* path;  // a file (or, with folder, a folder) that exists
  bool folder = false;
};

class DeveloperSwitchTest : public AppModelTest,
                            public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DeveloperSwitchTest, TurnsOnItsFeatureAndNoOther) {
  // The row's key is set to true or its path created before start; every other feature is then
  // expected off, so a switch that also turned on a second feature fails here.
  const SwitchCase& c = GetParam();
  if (c.key) env->defaults->set(c.key, true);
  if (c.path && c.folder) std::filesystem::create_directories(place(c.path));
  if (c.path && !c.folder) writeFile(c.path, "");
  start();
  // Demo mode alone changes the status text and gives the virtual camera a picture source.
  EXPECT_EQ(model->demoMode(), c.feature == Feature::demo);
  EXPECT_EQ(model->status(), c.feature == Feature::demo ? "Demo mode" : "Searching for phones…");
  EXPECT_EQ(model->virtualCamera()->sourceActive(), c.feature == Feature::demo);
  EXPECT_EQ(model->demoAudio(), c.feature == Feature::demoAudio);
  // Only demo audio routes the virtual microphone, only activate files an extension request, and
  // only the consumer test makes a self-test and opens one camera reader.
  EXPECT_EQ(model->virtualMic().routing(), c.feature == Feature::demoAudio);
  EXPECT_EQ(model->monitorAudio(), c.feature == Feature::monitor);
  EXPECT_EQ(extensions->requests().size(), c.feature == Feature::activate ? 1u : 0u);
  EXPECT_EQ(model->consumerSelfTest() != nullptr, c.feature == Feature::consumerTest);
  EXPECT_EQ(cameras->readers().size(), c.feature == Feature::consumerTest ? 1u : 0u)
      << "the self-test opens the camera as soon as it is made";
  // The consumer line shows its trigger true only for the consumer-test rows, and exactly one such
  // line is logged per start.
  EXPECT_EQ(cameraLogged(c.feature == Feature::consumerTest ? "consumer 触发=true"
                                                            : "consumer 触发=false"),
            1);
}

// Demo is the only feature in this table switched on by a shared folder; the other shared rows are
// plain files, and activate has no shared-path row.
INSTANTIATE_TEST_SUITE_P(
    Switches, DeveloperSwitchTest,
    ::testing::Values(
        SwitchCase{"DemoKey", Feature::demo, "orvanta.demo", nullptr},
        SwitchCase{"DemoTmpFile", Feature::demo, nullptr, "/tmp/orvanta-demo-on"},
        SwitchCase{"DemoSharedFolder", Feature::demo, nullptr, "/Users/Shared/Orvanta/demo-on",
                   true},
        SwitchCase{"DemoAudioKey", Feature::demoAudio, "orvanta.demoAudio", nullptr},
        SwitchCase{"DemoAudioTmpFile", Feature::demoAudio, nullptr, "/tmp/orvanta-demoaudio-on"},
        SwitchCase{"DemoAudioSharedFile", Feature::demoAudio, nullptr,
                   "/Users/Shared/Orvanta/demoaudio-on"},
        SwitchCase{"MonitorKey", Feature::monitor, "orvanta.monitor", nullptr},
        SwitchCase{"MonitorTmpFile", Feature::monitor, nullptr, "/tmp/orvanta-monitor-on"},
        SwitchCase{"MonitorSharedFile", Feature::monitor, nullptr,
                   "/Users/Shared/Orvanta/monitor-on"},
        SwitchCase{"ActivateKey", Feature::activate, "orvanta.activateCamera", nullptr},
        SwitchCase{"ActivateTmpFile", Feature::activate, nullptr, "/tmp/orvanta-activate-on"},
        SwitchCase{"ConsumerTestKey", Feature::consumerTest, "orvanta.consumerTest", nullptr},
        SwitchCase{"ConsumerTestTmpFile", Feature::consumerTest, nullptr,
                   "/tmp/orvanta-consumer-test"},
        SwitchCase{"ConsumerTestSharedFile", Feature::consumerTest, nullptr,
                   "/Users/Shared/Orvanta/consumer-test"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// Every file the app reads as a developer switch.
constexpr const char* kSwitchFiles[] = {"/tmp/orvanta-demo-on",
                                        "/Users/Shared/Orvanta/demo-on",
                                        "/tmp/orvanta-demoaudio-on",
                                        "/Users/Shared/Orvanta/demoaudio-on",
                                        "/tmp/orvanta-monitor-on",
                                        "/Users/Shared/Orvanta/monitor-on",
                                        "/tmp/orvanta-activate-on",
                                        "/tmp/orvanta-consumer-test",
                                        "/Users/Shared/Orvanta/consumer-test",
                                        "/tmp/orvanta-log-on"};

// Any local user can put files into /tmp and the shared folder before this user's app starts:
// theirs switch nothing on (the monitor would play this user's phone audio aloud) and name no
// host. Nor does a link at those places, even one this user made to a file of this user's: what
// the link points to can change after it was judged.
class ForeignSwitchTest : public AppModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForeignSwitchTest, SwitchesAndAHostFileOfAnotherUserOrLinksAreIgnored) {
  // The parameter picks how each path is planted: false gives the files to another local user,
  // true puts a link at the path to a file of this user's.
  const bool links = GetParam();
  // Handing a file to another user needs rights the test run may lack, so that variant skips when
  // it cannot.
  if (!links) ORVANTA_SKIP_UNLESS_OTHER_USER_POSSIBLE();
  // plant either writes the file in place and hands it to the other user, or writes the real file
  // under the own home and links the switch path to it, creating the link's parent folders first.
  auto plant = [&](const char* file, const std::string& content) {
    if (!links) {
      writeFile(file, content);
      ASSERT_TRUE(test::giveToOtherUser(place(file))) << file;
      return;
    }
    // The target lives under /home/own in the fixture's file tree and belongs to this user; only
    // the link at the switch path sets it apart from the working cases.
    const std::string target = std::string("/home/own") + file;
    writeFile(target, content);
    std::filesystem::create_directories(place(file).parent_path());
    std::filesystem::create_symlink(place(target), place(file));
  };
  // Every switch path, the log flag included, is planted empty, and the host file gets a host
  // line, all before start.
  for (const char* file : kSwitchFiles) ASSERT_NO_FATAL_FAILURE(plant(file, ""));
  ASSERT_NO_FATAL_FAILURE(plant("/Users/Shared/Orvanta/host", "10.1.2.3\n"));
  start();
  EXPECT_FALSE(model->demoMode());
  EXPECT_FALSE(model->demoAudio());
  EXPECT_FALSE(model->monitorAudio());
  EXPECT_TRUE(extensions->requests().empty());
  EXPECT_FALSE(model->consumerSelfTest());
  // The planted host file names no host, so nothing is dialled, and neither the consumer line nor
  // the diagnostics line shows any switch.
  EXPECT_TRUE(connections.made.empty()) << "no host";
  EXPECT_EQ(cameraLogged("consumer 触发=false tmp标记=false shared标记=false"), 1);
  EXPECT_EQ(cameraLogged("start() 已执行："), 0);
  // The same files of this user's own turn each on: DeveloperSwitchTest, HostOverrideTest.
}

INSTANTIATE_TEST_SUITE_P(Planted, ForeignSwitchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OwnLinks" : "AnotherUsersFiles");
                         });

TEST_F(AppModelTest, TheLogFlagFileAddsTheInstallationDiagnosticsLine) {
  // The log flag file alone adds the diagnostics line; the consumer-test file beside it also sets
  // the trigger and the tmp flag in the consumer line, while the shared flag stays false.
  writeFile("/tmp/orvanta-log-on", "");
  writeFile("/tmp/orvanta-consumer-test", "");
  start();
  EXPECT_EQ(cameraLogged("start() 已执行："), 1);
  EXPECT_EQ(cameraLogged("consumer 触发=true tmp标记=true shared标记=false"), 1);
}

TEST_F(AppModelTest, TheConsumerSelfTestReadsTheCameraAndReportsAfterSixSeconds) {
  // The switch is set through the defaults key, so the self-test is made during start and logs its
  // running line at once.
  env->defaults->set("orvanta.consumerTest", true);
  start();
  ASSERT_TRUE(model->consumerSelfTest());
  EXPECT_EQ(logged("consumer: 已开始读取 Orvanta Camera running=true"), 1);
  const auto readers = cameras->readers();
  ASSERT_EQ(readers.size(), 1u);
  // The reader opens the transport's camera device, kCamera, on the stream one past it.
  EXPECT_EQ(readers[0]->device, kCamera);
  EXPECT_EQ(readers[0]->stream, kCamera + 1) << "the stream other programs read";

  // Two pictures that differ, then the same one again.
  for (std::uint8_t value : {10, 20, 20}) {
    auto buffer = media::PixelBuffer::create(32, 16);
    std::fill_n(buffer->mutableBaseAddress(), buffer->dataSize(), value);
    auto sample = std::make_shared<media::SampleBuffer>();
    sample->format = media::VideoFormat::forPixels(32, 16, media::kPixelFormatBGRA);
    sample->data = buffer;
    cameras->deliver(kCamera + 1, sample);
  }
  // The report is due at six seconds, so nothing is logged at 5.9.
  advance(5.9);
  EXPECT_EQ(logged("consumer 自测"), 0);
  // At 6.0 the line shows 3 frames over 6.0 seconds, 3 / 6 = 0.5 fps, of which 2 differ: the first
  // picture and the change from 10 to 20.
  advance(0.1);
  EXPECT_EQ(logged("consumer 自测: 6.0 秒 收到 3 帧 (0.5 fps)，其中 2 帧画面不同"), 1);
  EXPECT_FALSE(readers[0]->isRunning()) << "the reading ends with the report";
}

// The desktop's PipeWire cameras as the composition root hands them to the self-test: an answer
// scripted by the test, and captures that hand on the pictures the test gives them.
class FakeCameraNodes final : public pipewire::CameraNodes {
 public:
  // A capture runs until stop is called, so the test can see that the self-test stopped it after
  // its report.
  struct Capture final : pipewire::NodeCapture {
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    bool running = true;
  };

  // list returns whatever the test scripted: an empty optional stands for no daemon, an empty
  // vector for a daemon that lists no cameras.
  std::optional<std::vector<pipewire::CameraNode>> list() override { return answer; }
  // open records the node's name, keeps a deliver function that posts each sample onto the queue
  // the caller passed, and returns a fresh running capture; the error string is left untouched.
  std::shared_ptr<pipewire::NodeCapture> open(const pipewire::CameraNode& node,
                                              std::function<void(media::SampleBufferPtr)> picture,
                                              dispatch::QueuePtr queue, std::string&) override {
    opened.push_back(node.name);
    deliver = [picture, queue](media::SampleBufferPtr sample) {
      queue->async([picture, sample] { picture(sample); });
    };
    capture = std::make_shared<Capture>();
    return capture;
  }

  std::optional<std::vector<pipewire::CameraNode>> answer;  // nothing: no daemon answers
  // Names of the nodes opened, in order.
  std::vector<std::string> opened;
  // Set by the latest open; the picture callback runs only when that queue is drained.
  std::function<void(media::SampleBufferPtr)> deliver;
  std::shared_ptr<Capture> capture;
};

// One self-test row: the scripted PipeWire answer and which of the two cameras the self-test
// should read; PrintTo makes gtest print the row by its name.
struct SelfTestCase {
  const char* name;
  std::optional<std::vector<pipewire::CameraNode>> pipeWire;
  bool readsNode;       // the extension's node is opened
  bool readsTransport;  // our transport's camera is opened
  friend void PrintTo(const SelfTestCase& c, std::ostream* os) { *os << c.name; }
};

class SelfTestCamerasTest : public AppModelTest,
                            public ::testing::WithParamInterface<SelfTestCase> {
 protected:
  // The fixture's backend hook puts the scripted nodes in place of the desktop's cameras.
  void adjustBackends(AppBackends& backends) override { backends.cameraNodes = nodes; }
  std::shared_ptr<FakeCameraNodes> nodes = std::make_shared<FakeCameraNodes>();
};

// With a PipeWire answer the extension's node is read instead of the transport; with no answer the
// transport camera is read; an answer without that node reads nothing and logs that the camera was
// not found.
TEST_P(SelfTestCamerasTest, WherePipeWireAnswersItsCamerasAreWhatTheSelfTestReads) {
  const SelfTestCase& c = GetParam();
  nodes->answer = c.pipeWire;
  env->defaults->set("orvanta.consumerTest", true);
  start();
  EXPECT_EQ(nodes->opened,
            c.readsNode ? std::vector<std::string>{"orvanta-camera"} : std::vector<std::string>{});
  EXPECT_EQ(cameras->readers().size(), c.readsTransport ? 1u : 0u);
  EXPECT_EQ(logged("consumer: 已开始读取 Orvanta Camera running=true"),
            c.readsNode || c.readsTransport ? 1 : 0);
  EXPECT_EQ(logged("consumer: 找不到 Orvanta 虚拟摄像头"), c.readsNode || c.readsTransport ? 0 : 1);
  if (!c.readsNode) return;
  // Only when a node was opened is one picture pushed through it; after six seconds the report
  // counts that frame and the capture is stopped.
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = media::VideoFormat::forPixels(32, 16, media::kPixelFormatBGRA);
  sample->data = media::PixelBuffer::create(32, 16);
  nodes->deliver(sample);
  advance(6.0);
  EXPECT_EQ(logged("consumer 自测: 6.0 秒 收到 1 帧"), 1);
  EXPECT_FALSE(nodes->capture->isRunning());
}

// The middle row lists another camera before the extension's node, so picking the first node
// listed would fail it.
INSTANTIATE_TEST_SUITE_P(
    PipeWireOrNot, SelfTestCamerasTest,
    ::testing::Values(SelfTestCase{"NoDaemonReadsOurTransport", std::nullopt, false, true},
                      SelfTestCase{"TheNodeIsRead",
                                   std::vector<pipewire::CameraNode>{
                                       {3, "other-camera", "Integrated Webcam", "40"},
                                       {7, "orvanta-camera", "Orvanta Camera", "42"}},
                                   true, false},
                      SelfTestCase{"NoNodeMeansNoCameraThoughOurTransportHasIt",
                                   std::vector<pipewire::CameraNode>{}, false, false}),
    [](const ::testing::TestParamInfo<SelfTestCase>& info) {
      return std::string(info.param.name);
    });

// An extension last activated by another build of the app is activated again once per run, by
// the check start runs right after connecting the camera, or else by the first health check
// once the sink has been up for five seconds; one activated by this build is left alone.
struct UpgradeCase {
  const char* name;
  std::optional<std::string> stored;  // "orvanta.activatedExtensionBuild"; "=": this build's
  bool sinkUpEarlier;                 // the shared camera was connected before start
  std::size_t atStart;                // requests right after start
  std::size_t later;                  // requests after twelve more seconds
  friend void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }
};

class ExtensionUpgradeTest : public AppModelTest,
                             public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(ExtensionUpgradeTest, AnotherBuildsExtensionIsActivatedAgainOnce) {
  const UpgradeCase& c = GetParam();
  // The stored key is set to "older" or to this build's own string, which must differ from "older"
  // for the rows to mean anything.
  const std::string build = model->virtualCamera()->appBuild();
  ASSERT_NE(build, "older");
  if (c.stored) {
    env->defaults->set(VirtualCameraManager::kActivatedBuildKey,
                       *c.stored == "=" ? build : *c.stored);
  }
  if (c.sinkUpEarlier) {
    // With the sink connected before start, six seconds pass first, showing that no check runs yet
    // although the sink has been up longer than five seconds.
    model->virtualCamera()->connect();
    ASSERT_TRUE(model->virtualCamera()->sinkQueue());
    advance(6.0);
    ASSERT_TRUE(extensions->requests().empty()) << "nothing checks before start";
  }
  // atStart is read with no time passed, so it counts only the check start runs right after
  // connecting the camera.
  model->start();  // before any timer of the model can fire
  EXPECT_EQ(extensions->requests().size(), c.atStart);
  // Twelve seconds take in the first health checks once the sink has been up five seconds; later
  // is the running total, so a row with 1 in both columns made no second request.
  advance(12.0);
  EXPECT_EQ(extensions->requests().size(), c.later);
  // Each request logs one line naming the upgrade check as its source, and the reason line names
  // the stored build or, with none stored, the unknown marker.
  EXPECT_EQ(cameraLogged("activate() 提交请求（来自 upgradeExtensionIfNeeded()）"), int(c.later));
  if (c.later > 0) {
    EXPECT_EQ(
        cameraLogged("扩展需要更新：上次激活构建=" + c.stored.value_or("未知") + " 当前=" + build),
        1);
  }
}

// With the sink up early, another or no stored build gives its one request at start; without it
// the one request comes from a health check; this build's own value never gives one.
INSTANTIATE_TEST_SUITE_P(
    StoredBuilds, ExtensionUpgradeTest,
    ::testing::Values(UpgradeCase{"OtherBuildAtStart", "older", true, 1, 1},
                      UpgradeCase{"NoneAtStart", std::nullopt, true, 1, 1},
                      UpgradeCase{"ThisBuildAtStart", "=", true, 0, 0},
                      UpgradeCase{"OtherBuildAtTheFirstHealthCheckAfterFiveSeconds", "older", false,
                                  0, 1},
                      UpgradeCase{"ThisBuildNever", "=", false, 0, 0}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// The preview starts empty for the phone named by the host override: whatever it showed before
// is flushed away; without a host it is left as it is.
class HostOverridePreviewTest : public AppModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostOverridePreviewTest, AHostOverrideFlushesThePreviewBeforeConnecting) {
  const bool withHost = GetParam();
  if (withHost) writeFile("/Users/Shared/Orvanta/host", "10.1.2.3\n");
  auto sample = std::make_shared<media::SampleBuffer>();
  sample->format = media::VideoFormat::forPixels(32, 16, media::kPixelFormatBGRA);
  sample->data = media::PixelBuffer::create(32, 16);
  // The preview is given a picture and the queue drained before start, so there is something for
  // the override to flush.
  model->videoView()->enqueue(sample);
  run();
  ASSERT_TRUE(model->videoView()->displayLayer()->currentImage());
  start();
  // The image is gone exactly when the host file named a host, and the last target then holds that
  // host.
  EXPECT_EQ(model->videoView()->displayLayer()->currentImage() == nullptr, withHost);
  EXPECT_EQ(model->lastTargetName(), withHost ? "10.1.2.3" : "");
}

INSTANTIATE_TEST_SUITE_P(HostOrNot, HostOverridePreviewTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "HostFile" : "NoHost");
                         });

TEST_F(AppModelTest, BecomingActiveRestartsBrowsingOnlyOnceStarted) {
  // Before start, becoming active makes no browser; after it each call makes one, so one from
  // start plus two gives three.
  model->handleBecomeActive();
  EXPECT_EQ(browsersMade, 0);
  start();
  EXPECT_EQ(browsersMade, 1);
  model->handleBecomeActive();
  model->handleBecomeActive();
  run();
  EXPECT_EQ(browsersMade, 3);
  EXPECT_EQ(directory->activeBrowsers(), 1u) << "each new browser replaces the one before";
}

// --- discovery

TEST_F(AppModelTest, FoundPhonesArePublishedAndLoggedByName) {
  start();
  // The first phone carries a TXT record with a quoted name; the second has none, so its service
  // name stands in the list.
  directory->add({net::ServiceEndpoint{"Bob", "_orvanta._tcp", "local"},
                  net::TxtRecord{{"name", "Bob's \"Pixel\""}}},
                 net::HostPortEndpoint{"10.77.0.2", 52966});
  directory->add({net::ServiceEndpoint{"Alice", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.1", 52966});
  run();
  ASSERT_EQ(model->devices().size(), 2u);
  EXPECT_EQ(model->deviceNames().size(), 2u);
  // The log line lists the names as an array with quotes escaped, and the phone added second comes
  // first.
  EXPECT_EQ(cameraLines.back(), "发现设备 [\"Alice\", \"Bob's \\\"Pixel\\\"\"]");
  EXPECT_TRUE(connections.made.empty()) << "no auto-connect without its switch";

  // A name from the network never breaks the log line.
  directory->add({net::ServiceEndpoint{"Eve", "_orvanta._tcp", "local"},
                  net::TxtRecord{{"name", "Eve\n[2099-01-01 00:00:00 +0000] forged\x1b"}}},
                 net::HostPortEndpoint{"10.77.0.5", 52966});
  // The newline and escape character in the name are written as escapes, so the forged text stays
  // inside one quoted entry of one line.
  run();
  EXPECT_EQ(cameraLines.back(),
            "发现设备 [\"Alice\", \"Bob's \\\"Pixel\\\"\", "
            "\"Eve\\n[2099-01-01 00:00:00 +0000] forged\\u{1B}\"]");

  // Nor does a name of 100,000 accents make it 200 KB long: it is bounded as the window bounds it.
  std::string accents = "e";
  // A plain e followed by 100,000 combining accents, two UTF-8 bytes each, about 200 KB; the entry
  // must come out as boundedText shortens it, and the whole line under 200 bytes.
  for (int i = 0; i < 100'000; ++i) accents += "\u0301";
  directory->add({net::ServiceEndpoint{"Mallory", "_orvanta._tcp", "local"},
                  net::TxtRecord{{"name", accents}}},
                 net::HostPortEndpoint{"10.77.0.6", 52966});
  run();
  ASSERT_LT(cameraLines.back().size(), 200u);
  EXPECT_EQ(cameraLines.back(),
            "发现设备 [\"Alice\", \"Bob's \\\"Pixel\\\"\", "
            "\"Eve\\n[2099-01-01 00:00:00 +0000] forged\\u{1B}\", \"" +
                boundedText(accents) + "\"]");
}

TEST_F(AppModelTest, AutoConnectFiresOnceForTheFirstPhoneFound) {
  env->defaults->set("orvanta.autoconnect", true);
  // Two phones, found at once by the first browser.
  directory->add({net::ServiceEndpoint{"Bob", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.2", 52966});
  directory->add({net::ServiceEndpoint{"Alice", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.1", 52966});
  start();
  ASSERT_EQ(model->devices().size(), 2u);
  ASSERT_EQ(connections.made.size(), 1u);
  EXPECT_TRUE(model->didAutoConnect());
  // Which phone counts as first is taken from the model's own device map, not fixed; the single
  // connection, the last target and the autoconnect line must all name that one.
  const net::Endpoint first = model->devices().begin()->second;
  EXPECT_EQ(connections.last().endpoint(), first);
  EXPECT_EQ(model->lastTargetName(), first.asService()->name);
  EXPECT_EQ(cameraLogged("autoconnect -> " + first.description()), 1);

  // Nothing later starts another, connected or not.
  directory->add({net::ServiceEndpoint{"Carol", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.3", 52966});
  // A disconnect and a repeated device list give two more chances to auto-connect, and neither
  // makes a second connection.
  model->handleStatus("Disconnected", false);
  model->handleDevices(model->devices());
  run();
  EXPECT_EQ(connections.made.size(), 1u);
}

TEST_F(AppModelTest, AutoConnectWaitsWhileConnected) {
  env->defaults->set("orvanta.autoconnect", true);
  start();
  connectPhone();
  // While a link is up, a newly found phone starts no connection and didAutoConnect stays unset.
  directory->add({net::ServiceEndpoint{"Bob", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.2", 52966});
  run();
  EXPECT_EQ(connections.made.size(), 1u);
  EXPECT_FALSE(model->didAutoConnect());
}

// --- the link's status and the password

TEST_F(AppModelTest, StatusReportsSetTheConnectionAndItsTimes) {
  start();
  // Half a second passes first so connectedAt, the virtual time of the connection, cannot be
  // mistaken for the zero that means unset.
  advance(0.5);
  connectPhone();
  EXPECT_TRUE(model->isConnected());
  EXPECT_EQ(model->connectedAt(), now());
  EXPECT_EQ(model->lastVideoFrameAt(), 0);
  // Connecting gives the camera a picture source and the microphone its routing; the end of the
  // link takes both away, together with the state and both times.
  EXPECT_TRUE(model->virtualCamera()->sourceActive());
  EXPECT_TRUE(model->virtualMic().routing());

  // An empty JSON object is enough to give the model a state.
  phoneSends(MessageType::streamInfo, {'{', '}'});
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  EXPECT_TRUE(model->state());
  EXPECT_NE(model->lastVideoFrameAt(), 0);

  // deliverEnd makes the connection report that the phone closed it; the status then carries that
  // reason after the interruption prefix.
  connections.last().deliverEnd();
  run();
  EXPECT_FALSE(model->isConnected());
  EXPECT_EQ(model->status(), "Connection interrupted: Connection closed by the phone");
  EXPECT_FALSE(model->state());
  EXPECT_EQ(model->connectedAt(), 0);
  EXPECT_EQ(model->lastVideoFrameAt(), 0);
  EXPECT_FALSE(model->virtualCamera()->sourceActive());
  EXPECT_FALSE(model->virtualMic().routing());
}

TEST_F(AppModelTest, InDemoModeTheStatusLineKeepsTheDemoText) {
  start();
  // Demo mode owns the status line: the connection is still recorded, but its text is not shown.
  model->toggleDemo();
  connectPhone();
  EXPECT_TRUE(model->isConnected());
  EXPECT_EQ(model->status(), "Demo mode");
}

TEST_F(AppModelTest, APasswordChallengeRaisesThePromptAndTheAnswerClosesIt) {
  start();
  auto& connection = connectPhone();
  // A challenge counts the link as down and titles the prompt with a default text, since no target
  // was set.
  phoneSends(MessageType::authChallenge, {});
  EXPECT_TRUE(model->authPromptVisible());
  EXPECT_EQ(model->authTargetName(), "Password Required") << "no target name known";
  EXPECT_FALSE(model->isConnected()) << "the link counts as down while the prompt is up";
  EXPECT_EQ(model->status(), "Password required");

  const std::string wrong = "Wrong password. Try again.";
  // The password goes out as an auth-response command whose payload is its bytes; a result byte of
  // 0 keeps the prompt up and sets the error line.
  model->submitPassword("nope");
  EXPECT_EQ(connection.sent.back(), command(MessageType::cmdAuthResponse, {'n', 'o', 'p', 'e'}));
  phoneSends(MessageType::authResult, {0});
  EXPECT_TRUE(model->authPromptVisible());
  EXPECT_EQ(model->authErrorMessage(), wrong);

  const auto sentBefore = connection.sent.size();
  model->submitPassword("");
  EXPECT_EQ(connection.sent.size(), sentBefore) << "an empty password is not sent";
  EXPECT_EQ(model->authErrorMessage(), wrong) << "and the error line stays";

  model->submitPassword("secret");
  EXPECT_FALSE(model->authErrorMessage()) << "submitting clears the error line at once";
  // A result byte of 1 closes the prompt and brings back the link and its status.
  phoneSends(MessageType::authResult, {1});
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_TRUE(model->isConnected());
  EXPECT_EQ(model->status(), "Connected");
}

TEST_F(AppModelTest, ThePromptNamesTheLastTarget) {
  start();
  model->connect(net::Endpoint::service("Alice's Phone", "_orvanta._tcp"));
  // With a target set by connect, the prompt shows that target's name instead of the default
  // title.
  model->handleAuthChallenge();
  EXPECT_EQ(model->authTargetName(), "Alice's Phone");
}

TEST_F(AppModelTest, CancellingThePromptDropsTheLinkWithoutReconnecting) {
  start();
  auto& connection = connectPhone();
  phoneSends(MessageType::streamInfo, {'{', '}'});
  phoneSends(MessageType::authChallenge, {});
  // A failed result followed by cancel clears the prompt, the error line and the state, cancels
  // the connection and leaves the client wanting none.
  model->handleAuthResult(false);
  model->cancelAuth();
  run();
  EXPECT_FALSE(model->authPromptVisible());
  EXPECT_FALSE(model->authErrorMessage());
  EXPECT_FALSE(model->state());
  EXPECT_TRUE(connection.cancelled);
  EXPECT_FALSE(model->client()->wantsConnection());
  // Five seconds is well past the one-second reconnect delay, yet no second connection is made and
  // the camera gets no source.
  advance(5.0);
  EXPECT_EQ(connections.made.size(), 1u);
  EXPECT_FALSE(model->virtualCamera()->sourceActive());
}

// --- the phone's state and levels

TEST_F(AppModelTest, TheAvatarLookIsLoggedWhenItChangesAndOnTheFirstState) {
  start();
  StreamState state;
  // An empty look still counts, since it is the first state.
  state.avatarCustomization = "";
  model->handleState(state);
  EXPECT_EQ(logged("捏脸状态更新："), 1) << "the first state always";
  // A state that changes only the device name keeps the look, so nothing more is logged.
  state.deviceName = "other";
  model->handleState(state);
  EXPECT_EQ(logged("捏脸状态更新："), 1) << "same look";
  // A new look is logged as its JSON after the fixed prefix; the count reaches 3 because a
  // disconnect makes the next state a first one again.
  state.avatarCustomization = R"({"hairStyle":"long"})";
  model->handleState(state);
  EXPECT_EQ(lines.back(), R"(捏脸状态更新：{"hairStyle":"long"})");
  EXPECT_EQ(model->state(), state);

  model->handleStatus("Disconnected", false);
  model->handleState(state);
  EXPECT_EQ(logged("捏脸状态更新："), 3) << "the first state after the link was down";
}

TEST_F(AppModelTest, LevelMessagesLogTheFirstAndEveryEightiethAfter) {
  start();
  std::vector<int> logging;
  // lines grows only when a message is logged, so comparing its size before and after each call
  // finds the calls that logged.
  for (int i = 1; i <= 161; ++i) {
    const auto before = lines.size();
    model->handleLevel(0.5f, std::vector<float>(28, 0.1f));
    if (lines.size() != before) logging.push_back(i);
  }
  // Messages are numbered from one; the first is logged and then every 80th after it, so of 161,
  // numbers 1, 81 and 161.
  EXPECT_EQ(logging, (std::vector<int>{1, 81, 161}));
  // The line gives the message number, the level with two decimals and the band count, 28 here.
  EXPECT_EQ(lines.back(), "音频频谱：消息 #161 电平=0.50 频段数=28");
  EXPECT_EQ(model->audioLevel(), 0.5f);
}

TEST_F(AppModelTest, ALevelMessageFromThePhoneSetsTheLevel) {
  start();
  connectPhone();
  // A level byte of 255 gives 1.0; the next byte, 2, is the band count, followed by the two band
  // values.
  phoneSends(MessageType::audioLevel, {255, 2, 10, 20});
  EXPECT_EQ(model->audioLevel(), 1.0f);
  EXPECT_EQ(lines.back(), "音频频谱：消息 #1 电平=1.00 频段数=2");
}

// --- video

TEST_F(AppModelTest, ThePhonesVideoReachesThePreviewAndTheCamera) {
  start();
  connectPhone();
  takeSinkPictures();  // black pictures from before the phone
  // phoneSendsVideoConfig and phoneSendsVideo are fixture helpers that send the sample stream's
  // format and its numbered access units.
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  // The first-frame line must be the newest camera line and carry the first unit's Annex B size
  // and its key-frame flag.
  EXPECT_EQ(cameraLines.back().rfind("收到首帧视频（", 0), 0u);
  EXPECT_EQ(cameraLogged(fmt::format("收到首帧视频（{} 字节 关键帧=true）",
                                     stream_->accessUnits[0].annexB.size())),
            1);
  phoneSendsVideo(1);
  EXPECT_EQ(cameraLogged("收到首帧视频"), 1) << "once per connection";
  // Both frames reach the sink, and the preview shows a picture.
  EXPECT_EQ(takeSinkPictures(), 2u);
  EXPECT_TRUE(model->videoView()->displayLayer()->currentImage());
}

TEST_F(AppModelTest, ANewPictureSizeFlushesThePreviewAndTheCameraFollows) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  ASSERT_TRUE(model->videoView()->displayLayer()->currentImage());
  // A repeat of the same format keeps the preview; a format with another size flushes it until a
  // frame of that size arrives.
  phoneSendsVideoConfig();  // the same size: nothing to do
  EXPECT_TRUE(model->videoView()->displayLayer()->currentImage());

  takeSinkPictures();
  // A 32x16 grey stream stands for the new picture size.
  const auto other = test::encodeGreyFrames(32, 16, {90});
  phoneSends(MessageType::videoConfig, other->configPayload());
  EXPECT_FALSE(model->videoView()->displayLayer()->currentImage());
  // A video payload is a flag byte, 1 for a key frame, followed by the unit's Annex B bytes.
  std::vector<std::uint8_t> payload{1};
  payload.insert(payload.end(), other->accessUnits[0].annexB.begin(),
                 other->accessUnits[0].annexB.end());
  phoneSends(MessageType::videoData, payload);
  auto sample = cameras->sinkQueue(kSink)->dequeue();
  ASSERT_TRUE(sample);
  // The camera's sample and the preview's picture both come out 32 wide.
  EXPECT_EQ(sample->imageBuffer()->width(), 32);
  EXPECT_EQ(model->videoView()->displayLayer()->currentImage()->width(), 32);
}

TEST_F(AppModelTest, AfterDemoModeTheCameraAndThePreviewWaitForThePhonesNextKeyFrame) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  phoneSendsVideo(1);
  // Demo mode goes on here and off again after frame 2, so the phone's stream has a gap the
  // decoder never saw.
  model->toggleDemo();
  run();
  // Frame 2 goes by while the demo picture has the camera.
  phoneSendsVideo(2);
  model->toggleDemo();
  run();
  takeSinkPictures();  // demo pictures
  const auto& layer = model->videoView()->displayLayer();
  const media::PixelBufferPtr demoPicture = layer->currentImage();
  ASSERT_TRUE(demoPicture);
  // The demo picture's width differs from the phone's 64, so the checks below can tell the two
  // apart.
  ASSERT_NE(demoPicture->width(), 64);
  // Frame 3 needs frame 2, which the camera's decoder never got.
  phoneSendsVideo(3);
  // Frame 3 puts nothing in the sink, and the preview keeps the demo picture.
  EXPECT_EQ(takeSinkPictures(), 0u);
  EXPECT_EQ(layer->currentImage(), demoPicture) << "no picture decoded from missing references";
  // From the key frame on, the preview shows the newest of the phone's pictures: the camera's.
  for (std::size_t frame : {0, 1, 2}) {
    SCOPED_TRACE(frame);
    // Each resent frame yields exactly one sample, the preview shows that very buffer, and the
    // byte at row 24, 32 pixels in at 4 bytes a pixel, matches that frame's grey level within 3.
    phoneSendsVideo(frame);
    auto queue = cameras->sinkQueue(kSink);
    ASSERT_TRUE(queue);
    const media::SampleBufferPtr sample = queue->dequeue();
    ASSERT_TRUE(sample) << (frame == 0 ? "a key frame needs nothing before it" : "");
    EXPECT_FALSE(queue->dequeue());
    const media::PixelBufferPtr shown = layer->currentImage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown, sample->imageBuffer());
    EXPECT_NEAR(shown->baseAddress()[shown->bytesPerRow() * 24 + 4 * 32],
                test::expectedGreyValue(kLevels[frame]), 3);
  }
}

// The preview shows the pictures the camera's decoder made for the camera: each of the phone's
// samples is decoded once, and the two stay in step when the phone changes its picture size.
class SharedDecodeTest : public AppModelTest {
 protected:
  void adjustBackends(AppBackends& backends) override {
    // Counting decompressors replace the decode backend so the test can count decodes across the
    // camera and the preview.
    backends.decompressors = decompressors.factory();
  }
  test::CountingDecompressors decompressors;
};

TEST_F(SharedDecodeTest, ThePreviewAndTheCameraShowTheSamePicturesAcrossASizeChange) {
  start();
  connectPhone();
  takeSinkPictures();  // black pictures from before the phone
  const auto other = test::encodeGreyFrames(32, 16, {90, 150});
  struct Part {
    const test::H264Stream* stream;
    int width;
  };
  // The sample stream at 64 wide, the grey stream at 32, then the sample stream again, each
  // preceded by its own format message.
  const Part parts[] = {{stream_, 64}, {&*other, 32}, {stream_, 64}};
  int sent = 0;
  for (const Part& part : parts) {
    SCOPED_TRACE(part.width);
    phoneSends(MessageType::videoConfig, part.stream->configPayload());
    for (const test::H264AccessUnit& unit : part.stream->accessUnits) {
      // Each unit's flag byte follows its own key-frame mark.
      std::vector<std::uint8_t> payload{std::uint8_t(unit.keyFrame ? 1 : 0)};
      payload.insert(payload.end(), unit.annexB.begin(), unit.annexB.end());
      phoneSends(MessageType::videoData, payload);
      ++sent;
      auto queue = cameras->sinkQueue(kSink);
      ASSERT_TRUE(queue);
      const media::SampleBufferPtr sample = queue->dequeue();
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->imageBuffer()->width(), part.width);
      EXPECT_EQ(model->videoView()->displayLayer()->currentImage(), sample->imageBuffer());
    }
  }
  // The decode count equals the number of messages sent, so no sample was decoded a second time
  // for the preview.
  EXPECT_EQ(decompressors.decodes(), sent);
}

TEST_F(AppModelTest, AnUnusableAccessUnitStillCountsForTheWatchdog) {
  start();
  connectPhone();
  takeSinkPictures();  // black pictures from before the phone
  // The payload is a key flag, a four-byte start code and one NAL of type 9, an access unit
  // delimiter, so nothing decodes; the frame time still moves to now.
  phoneSends(MessageType::videoData, {1, 0, 0, 0, 1, 0x09, 0x10});  // no format, no slice
  EXPECT_EQ(model->lastVideoFrameAt(), now());
  EXPECT_EQ(takeSinkPictures(), 0u);
}

TEST_F(AppModelTest, TheFrameRateWindowSetsTheStatusOnceASecondHasPassed) {
  struct Case {
    int frames;
    double elapsed;
    std::optional<std::string> status;
  };
  // Worked rows: 30 frames in 1.2 s gives 25 fps; 5 in 2.0 gives 2.5, shown as 3; 3 in 2.0 gives
  // 1.5, shown as 2; 61 in 2.0 gives 30.5, shown as 31; 0.999 s sets no rate, nor does a lone
  // frame with no time elapsed.
  const Case cases[] = {
      {30, 1.2, "Connected · 25 fps"}, {30, 1.0, "Connected · 30 fps"},
      {30, 0.999, std::nullopt},       {2, 1.0, "Connected · 2 fps"},
      {5, 2.0, "Connected · 3 fps"},   {3, 2.0, "Connected · 2 fps"},
      {61, 2.0, "Connected · 31 fps"}, {1, 0.0, std::nullopt},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames in " << c.elapsed << " s");
    // Each row reconnects, so its window opens with its first frame, at the time taken as opened.
    connectPhone();
    phoneSendsVideoConfig();
    const double opened = now();
    // All but one frame are sent at the opening time; the last comes after the elapsed time and is
    // the one that may close the window.
    for (int i = 0; i + 1 < c.frames; ++i) phoneSendsVideo(0);
    advance(c.elapsed);
    phoneSendsVideo(0);
    // A closed window restarts at the closing time with no frames; an open one keeps its start and
    // counts every frame sent.
    EXPECT_EQ(model->fpsWindowStart(), c.status ? now() : opened);
    EXPECT_EQ(model->fpsWindowFrames(), c.status ? 0 : c.frames);
    EXPECT_EQ(model->status(), c.status.value_or("Connected"));
    // Ending the link before the next row lets that row open a fresh window.
    connections.last().deliverEnd();
    run();
  }
}

// The frame rate counts pictures: access units that gave a sample. Video messages with nothing
// to show in them (a peer's flood of two-byte frames, units without a coded slice) keep the
// watchdog content but add nothing to the rate.
TEST_F(AppModelTest, TheFrameRateCountsOnlyTheAccessUnitsThatGavePictures) {
  // The first payload is a key flag and one byte with no start code; the second has a clear flag,
  // a start code and an access unit delimiter, so neither gives a picture.
  const std::vector<std::uint8_t> twoBytes{1, 0x65};
  const std::vector<std::uint8_t> noSlice{0, 0, 0, 0, 1, 0x09, 0x10};
  struct Case {
    const char* what;
    int pictures;  // in the window, the last message included
    int empty;     // messages without a picture in the window
    const std::vector<std::uint8_t>* emptyPayload;
    const char* status;
  };
  const Case cases[] = {
      {"pictures only", 30, 0, &twoBytes, "Connected · 30 fps"},
      {"pictures among a flood of two-byte messages", 30, 3'000, &twoBytes, "Connected · 30 fps"},
      {"two-byte messages only", 0, 3'000, &twoBytes, "Connected · 0 fps"},
      {"units without a coded slice only", 0, 300, &noSlice, "Connected · 0 fps"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connectPhone();
    phoneSendsVideoConfig();
    // Pictures and empty messages take turns while both are left. The first message opens the
    // window; the last one, a second later, closes it.
    std::vector<bool> order;  // true: a picture
    // Pictures and empty messages alternate until one kind runs out and the rest follow; with 30
    // pictures and 3,000 empties the last message is empty, yet the rate still reads 30.
    for (int p = c.pictures, e = c.empty; p + e > 0;) {
      if (p > 0) order.push_back(true), --p;
      if (e > 0) order.push_back(false), --e;
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The clock moves one second only before the last message, so the window closes on it,
      // picture or not; with no pictures the rate reads 0.
      if (i + 1 == order.size()) advance(1.0);
      if (order[i]) {
        phoneSendsVideo(0);
      } else {
        phoneSends(MessageType::videoData, *c.emptyPayload);
      }
      EXPECT_EQ(model->lastVideoFrameAt(), now()) << "every message counts for the watchdog";
    }
    EXPECT_EQ(model->status(), c.status);
    connections.last().deliverEnd();
    run();
  }
}

TEST_F(AppModelTest, AReconnectionStartsAFreshFirstFrameAndWindow) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  advance(0.5);
  phoneSendsVideo(0);
  connections.last().deliverEnd();
  run();
  advance(1.0);  // the client reconnects after a second
  auto& again = connections.last();
  ASSERT_EQ(connections.made.size(), 2u);
  // ready makes the second connection succeed at the phone's host and the default port.
  again.ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
  run();
  advance(0.25);
  // The first-frame line is logged again, twice in all, and the fresh window holds only this
  // frame.
  phoneSendsVideo(0);
  EXPECT_EQ(cameraLogged("收到首帧视频"), 2);
  EXPECT_EQ(model->fpsWindowStart(), now());
  EXPECT_EQ(model->fpsWindowFrames(), 1);
}

TEST_F(AppModelTest, InDemoModeThePhonesFramesAreCountedButNeitherShownNorFed) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  model->toggleDemo();
  run();
  takeSinkPictures();
  const double before = now();
  // Twenty frames 0.1 s apart move the frame time past the start, yet the status keeps the demo
  // text and the first-frame line stays at one.
  for (int i = 0; i < 20; ++i) {
    phoneSendsVideo(0);
    advance(0.1);
  }
  EXPECT_GT(model->lastVideoFrameAt(), before);
  EXPECT_EQ(model->status(), "Demo mode");
  EXPECT_EQ(cameraLogged("收到首帧视频"), 1);
  // Only demo pictures reach the camera and the preview: 64x48 would be the phone's.
  const auto picture = model->videoView()->displayLayer()->currentImage();
  ASSERT_TRUE(picture);
  EXPECT_NE(picture->width(), 64);
  auto queue = cameras->sinkQueue(kSink);
  ASSERT_TRUE(queue);
  int pictures = 0;
  // Every sample waiting in the sink is drained, and each is checked for width.
  while (auto sample = queue->dequeue()) {
    ++pictures;
    EXPECT_NE(sample->imageBuffer()->width(), 64);
  }
  EXPECT_GT(pictures, 0);
}

// The phone may announce its first format, or a new picture size, while the demo picture has the
// camera and the preview: its frames after demo mode need that format.
TEST_F(AppModelTest, AVideoFormatThatArrivesInDemoModeIsTheOneThePhonesFramesUseAfterIt) {
  start();
  connectPhone();
  const auto small = test::encodeGreyFrames(32, 16, {90});
  struct Step {
    const char* name;
    std::vector<std::uint8_t> config;
    const test::H264AccessUnit* keyFrame;
    int width;
  };
  // First the phone's initial 64-wide format arrives in demo mode, then a 32-wide one; after each,
  // demo mode ends and one key frame must decode at that width in both the camera and the preview.
  const Step steps[] = {
      {"the first format", stream_->configPayload(), &stream_->accessUnits[0], 64},
      {"a new size", small->configPayload(), &small->accessUnits[0], 32},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    model->toggleDemo();
    run();
    phoneSends(MessageType::videoConfig, step.config);
    model->toggleDemo();
    run();
    takeSinkPictures();  // demo and black pictures
    // The key frame is sent with flag 1 and no format message after demo mode, so only the format
    // sent during demo mode can decode it.
    std::vector<std::uint8_t> payload{1};
    payload.insert(payload.end(), step.keyFrame->annexB.begin(), step.keyFrame->annexB.end());
    phoneSends(MessageType::videoData, payload);
    auto queue = cameras->sinkQueue(kSink);
    ASSERT_TRUE(queue);
    auto picture = queue->dequeue();
    ASSERT_TRUE(picture) << "the phone's key frame reached the camera";
    EXPECT_EQ(picture->imageBuffer()->width(), step.width);
    const auto shown = model->videoView()->displayLayer()->currentImage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width(), step.width);
  }
}

TEST_F(AppModelTest, TurningDemoOffWhileConnectedShowsThePlainConnectedTextUntilTheNextWindow) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  model->toggleDemo();
  advance(0.5);
  model->toggleDemo();
  EXPECT_EQ(model->status(), "Connected");
  phoneSendsVideo(0);
  EXPECT_EQ(model->status(), "Connected") << "the window is only half a second old";
  advance(0.5);
  phoneSendsVideo(0);
  // The window opened with the frame sent before demo mode; with the frames at half a second and
  // one second it holds three frames over one second, 3 fps.
  EXPECT_EQ(model->status(), "Connected · 3 fps");
}

// --- audio

std::vector<std::uint8_t> audioConfig(std::uint32_t rate, std::uint8_t channels, std::uint8_t bits,
                                      bool isFloat, bool nonInterleaved) {
  // The eight-byte layout: the sample rate as a big-endian 32-bit integer, then channel count,
  // bits, the float flag and the non-interleaved flag, one byte each; 48000 becomes 0, 0, 0xBB,
  // 0x80.
  return {std::uint8_t(rate >> 24),
          std::uint8_t(rate >> 16),
          std::uint8_t(rate >> 8),
          std::uint8_t(rate),
          channels,
          bits,
          std::uint8_t(isFloat),
          std::uint8_t(nonInterleaved)};
}

TEST_F(AppModelTest, AudioConfigurationsAreLoggedAndKeptOnlyWhenTheyDecode) {
  start();
  model->handleAudioConfig(audioConfig(48000, 2, 16, false, false));
  EXPECT_EQ(lines.back(),
            "audioConfig 收到 rate=48000.0 ch=2 bits=16 float=false nonInterleaved=false "
            "format=true");
  ASSERT_TRUE(model->audioSourceFormat());
  const audio::AudioFormat kept = *model->audioSourceFormat();
  EXPECT_EQ(kept.sampleRate(), 48000);
  EXPECT_EQ(kept.channelCount(), 2u);

  // Three bytes, the start of that 48000 encoding, are too short to decode; the failure line gives
  // the size, and the kept format stays.
  model->handleAudioConfig(std::vector<std::uint8_t>{0, 0, 0xBB});
  EXPECT_EQ(lines.back(), "audioConfig 解析失败 payload=3B");
  EXPECT_EQ(model->audioSourceFormat(), kept) << "the old format stays";

  // These bytes decode, so the line is logged, but they give no format, and the kept format is
  // cleared.
  model->handleAudioConfig(audioConfig(44100, 9, 32, true, true));
  EXPECT_EQ(lines.back(),
            "audioConfig 收到 rate=44100.0 ch=9 bits=32 float=true nonInterleaved=true "
            "format=false");
  EXPECT_FALSE(model->audioSourceFormat()) << "a configuration without a format clears it";
}

TEST_F(AppModelTest, AudioWithoutAFormatIsDroppedWithALineEveryHundredChunks) {
  start();
  connectPhone();
  ASSERT_TRUE(model->virtualMic().routing());
  std::vector<int> logging;
  // Chunks of 960 bytes with no format: the line is logged for the first and every hundredth after
  // it, so 1, 101 and 201 of 201; none is fed, but all are counted.
  for (int i = 1; i <= 201; ++i) {
    const auto before = lines.size();
    model->handleAudioFrame(std::vector<std::uint8_t>(960, 0));
    // Only lines starting with the audio-frame prefix count; the scan covers everything logged
    // during each call.
    for (auto j = before; j < lines.size(); ++j) {
      if (lines[j].rfind("音频帧 #", 0) == 0) logging.push_back(i);
    }
  }
  EXPECT_EQ(logging, (std::vector<int>{1, 101, 201}));
  EXPECT_EQ(lines.back(), "音频帧 #201 但 audioSourceFormat 为空，无法写入虚拟麦克风");
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), 0);
  EXPECT_EQ(model->audioFramesReceived(), 201);
}

TEST_F(AppModelTest, ThePhonesAudioIsFedOnlyWhileRoutingAndWithoutTheDemoTone) {
  start();
  // 480 frames of two 16-bit channels, 1,920 bytes, which is 10 ms at 48 kHz.
  const std::vector<std::uint8_t> chunk(480 * 2 * 2, 0);
  model->handleAudioConfig(audioConfig(48000, 2, 16, false, false));
  model->handleAudioFrame(chunk);
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), 0)
      << "not routing: counted and dropped";
  EXPECT_EQ(model->audioFramesReceived(), 1);

  connectPhone();
  phoneSends(MessageType::audioData, chunk);
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), 1);

  // The tone takes the microphone; the two phone chunks after it are counted, four in all, but not
  // fed.
  model->setDemoAudio(true);
  run();  // the tone's first chunk; the next one is a tenth of a second away
  const auto fed = test::VirtualMicRouterPeer(model->virtualMic()).feedChunks();
  phoneSends(MessageType::audioData, chunk);
  phoneSends(MessageType::audioData, chunk);
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), fed)
      << "the demo tone has the microphone";
  EXPECT_EQ(model->audioFramesReceived(), 4);

  // Without the tone the next phone chunk is fed, one past the count taken while the tone ran.
  model->setDemoAudio(false);
  phoneSends(MessageType::audioData, chunk);
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), fed + 1);
}

TEST_F(AppModelTest, TheFormatSurvivesAReconnection) {
  start();
  connectPhone();
  // 16 kHz mono 16-bit; the 320-byte chunk after reconnecting is 160 frames, and it is fed, so the
  // format from the first link was kept.
  phoneSends(MessageType::audioConfig, audioConfig(16000, 1, 16, false, false));
  connections.last().deliverEnd();
  run();
  advance(1.0);
  connections.last().ready(net::HostPortEndpoint{kPhoneHost, StreamClient::defaultPort});
  run();
  ASSERT_TRUE(model->isConnected());
  phoneSends(MessageType::audioData, std::vector<std::uint8_t>(320, 0));
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), 1);
}

TEST_F(AppModelTest, DemoToneChunksFeedTheMicrophoneAndMutingOnlyHidesTheLevel) {
  start();
  model->toggleDemo();
  model->setDemoAudio(true);
  ASSERT_TRUE(model->virtualMic().routing());
  // With a chunk every tenth of a second, 0.35 s gives at least three.
  advance(0.35);
  EXPECT_GT(model->audioLevel(), 0.0f);
  const auto fed = test::VirtualMicRouterPeer(model->virtualMic()).feedChunks();
  EXPECT_GE(fed, 3);

  // Muting zeroes the shown level while the tone keeps feeding, at least three more chunks in 0.3
  // s.
  model->setMuted(true);
  advance(0.3);
  EXPECT_EQ(model->audioLevel(), 0.0f);
  EXPECT_GE(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), fed + 3)
      << "muted, the tone still feeds";
  // sim and mic are the fixture's simulated audio path; pumping the writer by 1024 must bring at
  // least one non-zero sample to the microphone's input.
  ASSERT_TRUE(sim->pump(mic.writer, 1024));
  const std::vector<float> heard = sim->takeInput(mic.microphone);
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](float s) { return s != 0.0f; }));
}

TEST_F(AppModelTest, OutsideDemoModeTheDemoStatesMuteDoesNotHideTheTonesLevel) {
  start();
  model->toggleDemo();
  // Muting in demo mode sets the demo state's mute, which stays after demo mode ends, yet the
  // tone's level still shows.
  model->setMuted(true);
  model->toggleDemo();
  ASSERT_TRUE(model->demoState().muted) << "the demo state outlives demo mode";
  model->setDemoAudio(true);
  advance(0.35);
  EXPECT_GT(model->audioLevel(), 0.0f);

  // A muted phone does not hide it either: the phone's mute is about the phone's audio.
  connectPhone();
  const std::string info = R"({"muted":true})";
  // A stream info with muted true gives the phone's state a mute, and the tone's level still
  // shows.
  phoneSends(MessageType::streamInfo, std::vector<std::uint8_t>(info.begin(), info.end()));
  ASSERT_TRUE(model->state() && model->state()->muted);
  advance(0.35);
  EXPECT_GT(model->audioLevel(), 0.0f);
}

// --- a gone model

TEST_F(AppModelTest, OnceTheModelIsGoneNothingItInstalledReachesIt) {
  start();
  connectPhone();
  phoneSendsVideoConfig();
  model->toggleDemo();
  model->setDemoAudio(true);
  run();
  // Someone else still holds the engines that call back.
  const auto client = model->client();
  const auto demo = model->demo();
  const auto tone = model->tone();
  const auto camera = model->virtualCamera();
  model.reset();
  root.reset();
  const auto linesBefore = lines.size();
  const auto cameraLinesBefore = cameraLines.size();
  // Pictures already in the sink are drained, so the later count covers only what arrives once the
  // model is gone.
  takeSinkPictures();

  phoneSendsVideo(0);
  phoneSends(MessageType::audioLevel, {255, 0});
  connections.last().deliverEnd();
  run();
  advance(3.0);  // demo pictures, tone chunks, the client's reconnect, watchdog ticks
  EXPECT_EQ(takeSinkPictures(), 0u) << "no demo picture and no phone frame reached the camera";
  EXPECT_EQ(cameraLines.size(), cameraLinesBefore) << "no watchdog or first-frame line";
  EXPECT_EQ(lines.size(), linesBefore) << "no level line";
}

// --- diagnostics from the client's queue

TEST_F(AppModelTest, ClientDiagnosticsReachTheCameraLogThroughTheMainQueue) {
  start();
  // handleDiagnostic only queues the line: nothing reaches the camera log until the main queue
  // runs.
  model->handleDiagnostic("net: hello");
  EXPECT_EQ(cameraLogged("net: hello"), 0);
  run();
  EXPECT_EQ(cameraLogged("net: hello"), 1);

  model->handleDiagnostic("net: late");
  // A diagnostic queued just before the model and root are released is dropped when the queue
  // runs.
  model.reset();
  root.reset();
  run();
  EXPECT_EQ(cameraLogged("net: late"), 0) << "the model went first";
}

}  // namespace
}  // namespace orvanta

ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
