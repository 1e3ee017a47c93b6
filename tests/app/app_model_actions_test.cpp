// The user's actions on the virtual clock: every picture, audio and effect choice in its demo
// branch (the model's own demo state, the demo picture and tone follow) and its live branch (one
// command to the phone, nothing changed locally), the avatar's rear-camera refusal and picked
// look, the connection and password actions (typed addresses among them), the three developer
// switches, and the virtual camera's and microphone's actions.
#include <gtest/gtest.h>

#include "app/app_model_fixture.h"
#include "test_support/offscreen_gui.h"
#include "test_support/virtual_mic_router_peer.h"

namespace orvanta {
namespace {

using test::AppModelTest;
using Field = AppModel::Field;

// --- demo branch and live branch of every choice

struct ChoiceCase {
  // Used by the name generator in the instantiation below as the case's test name, so each entry
  // needs a distinct name made only of letters, digits and underscores.
  const char* name;
  // The same action runs in both branches; only the mode the model is in decides whether it
  // becomes a phone command or a demo edit.
  std::function<void(AppModel&)> act;
  // The frame the phone receives in live mode.
  std::vector<std::uint8_t> command;
  // The demo state the action makes from a fresh one.
  std::function<void(StreamState&)> demoEdit;
  // What the demo picture or tone shows afterwards (the source's queue has run).
  std::function<void(const AppModel&)> demoCheck;
};

// Builds the exact bytes expected on the connection with the same encoder the link uses. The empty
// default serves commands without a payload, such as switching cameras.
std::vector<std::uint8_t> frame(MessageType type, const std::vector<std::uint8_t>& payload = {}) {
  return Wire::encode(type, payload);
}

// Each entry is run twice, once by each test of ChoiceTest. Its demoEdit is applied to a fresh
// demo state, so it must describe the whole change relative to that state.
const ChoiceCase kChoices[] = {
    {"SetQuality", [](AppModel& m) { m.setQuality(VideoQuality::s540); },
     frame(MessageType::cmdSetQuality, payload::cmdSetQuality(VideoQuality::s540)),
     [](StreamState& s) { s.quality = 1; },
     [](const AppModel& m) {
       // 540 high at 4:3 gives 540 × 4 / 3 = 720 wide.
       EXPECT_EQ(m.demo()->width(), 720);  // 4:3 at 540
       EXPECT_EQ(m.demo()->height(), 540);
     }},
    {"SetAspect", [](AppModel& m) { m.setAspect(StreamAspect::r16x9); },
     frame(MessageType::cmdSetAspect, payload::cmdSetAspect(StreamAspect::r16x9)),
     [](StreamState& s) { s.aspect = 2; },
     [](const AppModel& m) {
       // The fresh demo quality is 1080, held to 720 high, so 16:9 gives 720 × 16 / 9 = 1280 wide.
       EXPECT_EQ(m.demo()->width(), 1280);  // 16:9 at 1080, capped at 720
       EXPECT_EQ(m.demo()->height(), 720);
     }},
    {"SetAudioQuality", [](AppModel& m) { m.setAudioQuality(AudioQuality::voip16); },
     frame(MessageType::cmdSetAudioQuality, payload::cmdSetAudioQuality(AudioQuality::voip16)),
     [](StreamState& s) { s.audioQuality = 1; }, [](const AppModel&) {}},
    {"SetFaceBlur", [](AppModel& m) { m.setFaceBlur(true, BlurStrength::strong); },
     frame(MessageType::cmdSetFaceBlur, payload::cmdSetFaceBlur(true, BlurStrength::strong)),
     [](StreamState& s) {
       // The state keeps the blur strength as text while the demo picture takes the enum, so both
       // forms are checked.
       s.faceBlurOn = true;
       s.blurStrength = "strong";
     },
     [](const AppModel& m) {
       EXPECT_TRUE(m.demo()->faceBlurOn());
       EXPECT_EQ(m.demo()->blurStrength(), BlurStrength::strong);
     }},
    {"SetVoiceStyle", [](AppModel& m) { m.setVoiceStyle(VoiceStyle::deep); },
     frame(MessageType::cmdSetVoiceStyle, payload::cmdSetVoiceStyle(VoiceStyle::deep)),
     [](StreamState& s) { s.voiceStyle = "deep"; },
     [](const AppModel& m) { EXPECT_EQ(m.tone()->style(), VoiceStyle::deep); }},
    {"SetAvatar", [](AppModel& m) { m.setAvatar(true, AvatarCharacter::female); },
     frame(MessageType::cmdSetAvatar, payload::cmdSetAvatar(true, AvatarCharacter::female)),
     [](StreamState& s) {
       // As with blur, the character is stored as text in the state and as an enum in the demo
       // picture.
       s.avatarOn = true;
       s.avatarCharacter = "female";
     },
     [](const AppModel& m) {
       EXPECT_TRUE(m.demo()->avatarOn());
       EXPECT_EQ(m.demo()->avatarCharacter(), AvatarCharacter::female);
     }},
    {"SetMuted", [](AppModel& m) { m.setMuted(true); },
     frame(MessageType::cmdSetMuted, payload::cmdSetMuted(true)),
     [](StreamState& s) { s.muted = true; }, [](const AppModel&) {}},
    {"SwitchCamera", [](AppModel& m) { m.switchCamera(); }, frame(MessageType::cmdSwitchCamera),
     [](StreamState& s) { s.selectedDeviceID = "demo.back"; }, [](const AppModel&) {}},
    {"SelectDevice", [](AppModel& m) { m.selectDevice("demo.back"); },
     frame(MessageType::cmdSelectDevice, payload::cmdSelectDevice("demo.back")),
     [](StreamState& s) { s.selectedDeviceID = "demo.back"; }, [](const AppModel&) {}},
    {"ToggleMirror", [](AppModel& m) { m.toggleMirror(); },
     frame(MessageType::cmdSetMirror, payload::cmdSetMirror(true)),
     [](StreamState& s) { s.mirrorOn = true; },
     [](const AppModel& m) { EXPECT_TRUE(m.demo()->mirrorOn()); }},
};

// Mixes the whole-model fixture with the per-case parameter so each entry gets a freshly built
// app.
class ChoiceTest : public AppModelTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Live branch: connected and not in demo mode, the action must produce exactly one frame. It must
// not touch the demo state or invent a stream state before the phone answers.
TEST_P(ChoiceTest, LiveSendsOneCommandAndChangesNothingLocally) {
  start();
  auto& phone = connectPhone();
  const auto sentBefore = phone.sent.size();
  // A copy, so a later change to the model's demo state shows up in the comparison.
  const StreamState demoBefore = model->demoState();
  GetParam().act(*model);
  // Lets anything the action queued reach the fake connection before the count is checked.
  run();
  ASSERT_EQ(phone.sent.size(), sentBefore + 1);
  EXPECT_EQ(phone.sent.back(), GetParam().command);
  EXPECT_EQ(model->demoState(), demoBefore);
  // No streamInfo was delivered, so any state here would have come from the model applying the
  // choice itself.
  EXPECT_FALSE(model->state()) << "the phone's answer is the next state it sends";
}

// The phone stays connected on purpose: demo mode alone must divert the action away from it.
TEST_P(ChoiceTest, DemoEditsTheDemoStateAndSendsNothingEvenWithAPhone) {
  start();
  auto& phone = connectPhone();
  // Demo mode is entered before sentBefore is taken, so nothing sent when the mode changes counts
  // against the action.
  model->toggleDemo();
  run();
  const auto sentBefore = phone.sent.size();
  // Starts from makeDemoState because every entry into demo mode resets the demo state to it.
  StreamState expected = AppModel::makeDemoState();
  GetParam().demoEdit(expected);
  // Cleared so the count below sees only what the action announced: exactly one demoState notice,
  // not zero and not a repeat.
  announced.clear();
  GetParam().act(*model);
  run();
  EXPECT_EQ(phone.sent.size(), sentBefore);
  EXPECT_EQ(model->demoState(), expected);
  // In demo mode the shown state is the demo state, whatever a connected phone reports.
  EXPECT_EQ(model->displayState(), expected);
  EXPECT_EQ(std::count(announced.begin(), announced.end(), Field::demoState), 1);
  // Runs after run() so the demo source has applied the change from its own queue.
  GetParam().demoCheck(*model);
}

// One instance per kChoices entry, named from ChoiceCase::name.
INSTANTIATE_TEST_SUITE_P(Choices, ChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                           return std::string(info.param.name);
                         });

// The mirror command is the opposite of the shown state, not of a local flag. The phone's true
// becomes a false command, and the fresh demo state's false becomes true, then false again.
TEST_F(AppModelTest, TheMirrorTurnsTheShownStatesMirrorAroundEachTime) {
  start();
  connectPhone();
  // A raw JSON streamInfo payload; only mirrorOn is set.
  const std::string info = R"({"mirrorOn": true})";
  phoneSends(MessageType::streamInfo, std::vector<std::uint8_t>(info.begin(), info.end()));
  // Confirms the state was parsed, so the toggle below has a shown value to invert.
  ASSERT_TRUE(model->state() && model->state()->mirrorOn);
  model->toggleMirror();
  run();
  EXPECT_EQ(sent().back(), command(MessageType::cmdSetMirror, payload::cmdSetMirror(false)));

  // In demo mode the demo state is the one shown, whatever the phone's.
  model->toggleDemo();
  // The phone's state says true, yet the first demo toggle gives true. The flip starts from the
  // demo state's fresh false.
  model->toggleMirror();
  run();
  EXPECT_TRUE(model->demoState().mirrorOn);
  EXPECT_TRUE(model->demo()->mirrorOn());
  model->toggleMirror();
  run();
  EXPECT_FALSE(model->demoState().mirrorOn);
  EXPECT_FALSE(model->demo()->mirrorOn());
}

// Unlike other avatar choices, the look is sent to the phone even in demo mode, and the demo state
// is left as it was.
TEST_F(AppModelTest, APickedAvatarLookGoesToThePhoneInEitherMode) {
  start();
  connectPhone();
  AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::female);
  look.hairStyle = AvatarHairStyle::bun;
  // The payload builder can fail, so its result is checked before it is dereferenced.
  const auto expected = payload::cmdSetAvatarCustomization(look);
  ASSERT_TRUE(expected);
  model->setAvatarCustomization(look);
  run();
  EXPECT_EQ(sent().back(), command(MessageType::cmdSetAvatarCustomization, *expected));

  model->toggleDemo();
  // Counted after entering demo mode, so only the look command is expected on top.
  const auto sentBefore = sent().size();
  model->setAvatarCustomization(look);
  run();
  EXPECT_EQ(sent().size(), sentBefore + 1);
  // The demo state holds no look of its own; the look stays on the phone side.
  EXPECT_EQ(model->demoState(), AppModel::makeDemoState()) << "the demo look is the phone's own";
}

// Unlike the parametrised demo check, this one follows the change to the preview's display layer.
// Virtual time is advanced so the demo picture renders a frame.
TEST_F(AppModelTest, ANewDemoSizeReachesTheDemoPicture) {
  start();
  model->toggleDemo();
  model->setAspect(StreamAspect::r16x9);
  advance(0.2);
  const auto picture = model->videoView()->displayLayer()->currentImage();
  ASSERT_TRUE(picture);
  // Same 1280 × 720 as worked out for the SetAspect entry.
  EXPECT_EQ(picture->width(), 1280);
  EXPECT_EQ(picture->height(), 720);
}

// Starting from the fresh demo state's front camera, each call alternates between the two demo
// camera ids.
TEST_F(AppModelTest, InDemoModeSwitchCameraFlipsBetweenTheTwoDemoCameras) {
  start();
  model->toggleDemo();
  model->switchCamera();
  // Checked without run(): in demo mode the switch updates the demo state synchronously.
  EXPECT_EQ(model->demoState().selectedDeviceID, "demo.back");
  model->switchCamera();
  EXPECT_EQ(model->demoState().selectedDeviceID, "demo.front");
}

// Muting in demo mode zeroes the shown level. While the demo tone runs, its own reported level
// survives an unmute.
TEST_F(AppModelTest, InDemoModeMutingClearsTheLevelUnlessTheToneRuns) {
  start();
  model->toggleDemo();
  model->handleLevel(0.7f, {});
  model->setMuted(true);
  // An exact 0.0f: muting sets the level itself, so no rounding is involved.
  EXPECT_EQ(model->audioLevel(), 0.0f);

  model->setDemoAudio(true);
  model->handleLevel(0.7f, {});
  model->setMuted(false);
  // 0.7 survives the unmute because the tone is running.
  EXPECT_EQ(model->audioLevel(), 0.7f) << "the tone reports its own level";
}

// --- the avatar's rear-camera refusal

struct RefusalCase {
  // Test name suffix from the generator below.
  const char* name;
  // The position of the single device "cam1". With nullopt no state is delivered at all.
  std::optional<std::string> position;  // the selected camera's; nothing: no state at all
  // When false, the selected id "cam9" matches no listed device.
  bool selectedExists = true;
  // true turns the avatar on; false turns it off.
  bool on = true;
  // The expected outcome: refused means no frame and the front-camera message.
  bool refused = false;
};

class AvatarRefusalTest : public AppModelTest, public ::testing::WithParamInterface<RefusalCase> {};

// Only turning the avatar on while the selected, listed camera reports a position other than
// "front" is refused. Every other combination sends the command straight away.
TEST_P(AvatarRefusalTest, OnlyTurningItOnOverANonFrontCameraIsRefused) {
  const RefusalCase& c = GetParam();
  start();
  auto& phone = connectPhone();
  // Without a position the model keeps its empty state, which must not block the avatar.
  if (c.position) {
    StreamState state;
    // Device fields in order: id, name, position.
    state.devices = {{"cam1", "Camera", *c.position}};
    state.selectedDeviceID = c.selectedExists ? "cam1" : "cam9";
    // Hands the state to the model directly rather than over the wire.
    model->handleState(state);
  }
  const auto sentBefore = phone.sent.size();
  // No run() follows: both the refusal message and the sent frame are expected straight from the
  // call.
  model->setAvatar(c.on, AvatarCharacter::male);
  if (c.refused) {
    EXPECT_EQ(phone.sent.size(), sentBefore);
    // The exact user-facing text is compared, so rewording it breaks this case.
    EXPECT_EQ(model->effectMessage(),
              "The avatar works with the front camera only. Switch to the front camera first.");
  } else {
    ASSERT_EQ(phone.sent.size(), sentBefore + 1);
    EXPECT_EQ(phone.sent.back(),
              frame(MessageType::cmdSetAvatar, payload::cmdSetAvatar(c.on, AvatarCharacter::male)));
    // Success also leaves no message behind.
    EXPECT_FALSE(model->effectMessage());
  }
}

// The "Front" case shows that the position match is case-sensitive: only lowercase "front" passes.
// Turning off, a missing state or an unlisted selection all go through.
INSTANTIATE_TEST_SUITE_P(
    Cameras, AvatarRefusalTest,
    ::testing::Values(RefusalCase{"BackCamera", "back", true, true, true},
                      RefusalCase{"UnknownPosition", "Front", true, true, true},
                      RefusalCase{"BackCameraTurningOff", "back", true, false, false},
                      RefusalCase{"FrontCamera", "front", true, true, false},
                      RefusalCase{"NoState", std::nullopt, true, true, false},
                      RefusalCase{"NoSelectedCamera", "back", false, true, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Turns the demo avatar on only when in demo mode and only when it is off. The second call finds
// it on and must announce nothing.
TEST_F(AppModelTest, TheDemoAvatarIsTurnedOnOnlyInDemoModeAndOnlyWhenOff) {
  start();
  auto& phone = connectPhone();
  // Outside demo mode this neither sends nor changes anything.
  model->enableDemoAvatarIfNeeded();
  EXPECT_EQ(phone.sent.size(), 0u);

  model->toggleDemo();
  // Turns the avatar off but records female as the character, which the enable call must keep.
  model->setAvatar(false, AvatarCharacter::female);
  model->enableDemoAvatarIfNeeded();
  EXPECT_TRUE(model->demoState().avatarOn);
  EXPECT_EQ(model->demoState().avatarCharacter, "female") << "the character already chosen";
  run();
  // Cleared after run() so only the second call's announcements are counted.
  announced.clear();
  model->enableDemoAvatarIfNeeded();
  run();
  // Zero demoState notices: the avatar is already on, so nothing changes.
  EXPECT_EQ(std::count(announced.begin(), announced.end(), Field::demoState), 0);
  EXPECT_EQ(phone.sent.size(), 0u);
}

// The look is read from the shown state when it decodes. Otherwise it falls back to the defaults
// of the state's character, or of male when there is no state.
TEST_F(AppModelTest, TheCurrentAvatarLookComesFromTheShownStateOrTheCharactersDefaults) {
  start();
  // Not connected and not in demo mode, there is no state, so male defaults are used.
  EXPECT_EQ(model->currentAvatarCustomization(),
            AvatarCustomization::defaults(AvatarCharacter::male))
      << "no state";

  model->toggleDemo();
  // A fresh demo state carries no look, and its character is male.
  EXPECT_EQ(model->currentAvatarCustomization(),
            AvatarCustomization::defaults(AvatarCharacter::male))
      << "a fresh demo state has no look";
  // Leaves demo mode so the phone's state is the one shown below.
  model->toggleDemo();

  // The model is told it is connected before a state is handed to it directly.
  model->handleStatus("Connected", true);
  StreamState state;
  state.avatarCharacter = "female";
  // An undecodable look falls back to the state's own character, female here.
  state.avatarCustomization = "not json";
  model->handleState(state);
  EXPECT_EQ(model->currentAvatarCustomization(),
            AvatarCustomization::defaults(AvatarCharacter::female));

  AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::male);
  // The last hair colour from allCases gives a look that must come back exactly after encoding
  // into the state's text.
  look.hairColor = AvatarHairColor::allCases().back();
  // encode() yields an optional; it is dereferenced on the assumption that a default-based look
  // encodes.
  state.avatarCustomization = *look.encode();
  model->handleState(state);
  EXPECT_EQ(model->currentAvatarCustomization(), look);
}

// --- connecting

TEST_F(AppModelTest, ConnectingToAServiceNamesTheTargetAndAnAddressDoesNot) {
  // A service connection records the service's name as the last target. An address connection
  // leaves the previous name in place.
  start();
  model->connect(net::Endpoint::service("Alice's Phone", "_orvanta._tcp"));
  EXPECT_EQ(model->lastTargetName(), "Alice's Phone");
  EXPECT_EQ(connections.last().endpoint(),
            net::Endpoint::service("Alice's Phone", "_orvanta._tcp"));
  // The address does not overwrite the target name set by the service connection.
  model->connect(net::Endpoint::hostPort("10.77.0.9", 4000));
  EXPECT_EQ(model->lastTargetName(), "Alice's Phone");
  // Both calls still opened a connection: one from the service, one from the address.
  EXPECT_EQ(connections.made.size(), 2u);
}

// Connecting anywhere clears the picture already in the preview.
TEST_F(AppModelTest, ConnectingFlushesThePreview) {
  start();
  connectPhone();
  // Configuration first, then the key frame, so the preview has a decoded picture to lose.
  phoneSendsVideoConfig();
  phoneSendsVideo(0);
  ASSERT_TRUE(model->videoView()->displayLayer()->currentImage());
  model->connect(net::Endpoint::hostPort("10.77.0.9", 4000));
  EXPECT_FALSE(model->videoView()->displayLayer()->currentImage());
}

// Typed text is trimmed, an omitted port becomes StreamClient::defaultPort, and brackets are
// removed from the host while the shown name keeps them. Port 0 or blank text opens nothing, and
// the status becomes "Invalid address".
TEST_F(AppModelTest, ATypedAddressIsTrimmedAndSplitAndGarbageIsReportedInvalid) {
  struct Case {
    const char* typed;
    // The address connected to; none: the link reports the address as invalid.
    std::optional<net::HostPortEndpoint> connected;
    // The name shown afterwards: the trimmed text as typed, empty for blank input.
    const char* targetName;
  };
  // Cases run in order on one fixture, each ending with a connection that is up or with none made.
  const Case cases[] = {
      {"  10.77.0.9\n", net::HostPortEndpoint{"10.77.0.9", StreamClient::defaultPort}, "10.77.0.9"},
      {"phone.local:4000", net::HostPortEndpoint{"phone.local", 4000}, "phone.local:4000"},
      {" [fe80::1]:4000 ", net::HostPortEndpoint{"fe80::1", 4000}, "[fe80::1]:4000"},
      {"10.77.0.9:0", std::nullopt, "10.77.0.9:0"},
      {"   ", std::nullopt, ""},
  };
  start();
  connectPhone();
  phoneSendsVideoConfig();
  // Each case first puts a picture back, so the flush is observable even after the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The key frame goes to connections.last(). This is either the connection readied by the
    // previous valid case or the original one.
    phoneSendsVideo(0);
    ASSERT_TRUE(model->videoView()->displayLayer()->currentImage());
    // The count before the attempt, so an invalid case can be shown to add nothing.
    const std::size_t made = connections.made.size();
    model->connectToAddress(c.typed);
    // The flush happens during the call, before run(), and for invalid text too.
    EXPECT_FALSE(model->videoView()->displayLayer()->currentImage()) << "the preview is flushed";
    // The target name is also set during the call, invalid text included.
    EXPECT_EQ(model->lastTargetName(), c.targetName);
    // Lets the link either open the connection or report the address invalid.
    run();
    if (c.connected) {
      ASSERT_EQ(connections.made.size(), made + 1);
      EXPECT_EQ(connections.last().endpoint(),
                net::Endpoint::hostPort(c.connected->host, c.connected->port));
      // A valid address must not leave the invalid status behind.
      EXPECT_NE(model->status(), "Invalid address");
      // Brings the new connection up so the next case's video has somewhere to arrive.
      connections.last().ready(*c.connected);
      run();
    } else {
      // Invalid text opens no connection at all.
      EXPECT_EQ(connections.made.size(), made);
      EXPECT_EQ(model->status(), "Invalid address");
    }
  }
}

// Toggling the connection picks the first entry of devices(). The phone added second is expected
// there, so the order follows devices() and not discovery.
TEST_F(AppModelTest, TheConnectButtonWithoutPhonesSaysSoAndWithPhonesConnectsToTheFirst) {
  start();
  model->toggleConnection();
  EXPECT_EQ(model->status(), "No phone found");
  EXPECT_TRUE(connections.made.empty());

  // Each phone is a service endpoint with no interface, resolved to a host and port.
  directory->add({net::ServiceEndpoint{"Bob", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.2", 52966});
  directory->add({net::ServiceEndpoint{"Alice", "_orvanta._tcp", "local"}, std::nullopt},
                 net::HostPortEndpoint{"10.77.0.1", 52966});
  // Lets the directory's browser report both phones to the model.
  run();
  model->toggleConnection();
  ASSERT_EQ(connections.made.size(), 1u);
  // The connection goes to the endpoint stored at the front of devices().
  EXPECT_EQ(connections.last().endpoint(), model->devices().begin()->second);
  EXPECT_EQ(model->lastTargetName(), "Alice");
}

// A manual disconnect also stops monitoring, the playback engine, the camera source and mic
// routing. It forgets the state and does not try to reconnect.
TEST_F(AppModelTest, DisconnectingByHandStopsMonitoringAndForgetsTheState) {
  start();
  auto& phone = connectPhone();
  // An empty JSON object is enough to give the model a state.
  phoneSends(MessageType::streamInfo, {'{', '}'});
  ASSERT_TRUE(model->state());
  model->setMonitorAudio(true);
  ASSERT_TRUE(model->monitorAudio());
  ASSERT_TRUE(model->monitor()->isRunning());

  // Connected, so this toggle disconnects.
  model->toggleConnection();
  run();
  EXPECT_TRUE(phone.cancelled);
  EXPECT_FALSE(model->client()->wantsConnection());
  EXPECT_FALSE(model->monitorAudio());
  // Stopping here is not a failure, so no monitor error is left.
  EXPECT_FALSE(model->monitorError());
  EXPECT_FALSE(model->monitor()->isRunning());
  EXPECT_FALSE(playback->isEngineRunning());
  EXPECT_FALSE(model->state());
  EXPECT_FALSE(model->isConnected());
  EXPECT_FALSE(model->virtualCamera()->sourceActive());
  EXPECT_FALSE(model->virtualMic().routing());
  // Three virtual seconds pass with no new connection, so a manual disconnect is not retried.
  advance(3.0);
  EXPECT_EQ(connections.made.size(), 1u) << "no reconnecting";
}

// --- demo mode

TEST_F(AppModelTest, DemoModeRunsTheDemoPictureIntoThePreviewAndTheCamera) {
  // Demo mode feeds the demo picture both to the preview and to the virtual camera's sink. Leaving
  // it restores the camera's black pictures.
  start();
  model->toggleDemo();
  EXPECT_TRUE(model->demoMode());
  EXPECT_EQ(model->status(), "Demo mode");
  EXPECT_TRUE(model->virtualCamera()->sourceActive());
  EXPECT_EQ(model->audioLevel(), 0.0f);
  // Drains the sink so the count below holds only pictures made after entering demo mode.
  takeSinkPictures();
  advance(0.5);
  EXPECT_TRUE(model->demo()->isRunning());
  const auto picture = model->videoView()->displayLayer()->currentImage();
  ASSERT_TRUE(picture);
  // The fresh demo state is 4:3 at 1080, held to 720 high: 720 × 4 / 3 = 960.
  EXPECT_EQ(picture->width(), 960);  // 4:3 at 1080, capped at 720
  EXPECT_EQ(picture->height(), 720);
  EXPECT_GT(takeSinkPictures(), 0u);

  // Leaving demo mode; run() lets the demo source stop.
  model->toggleDemo();
  run();
  EXPECT_FALSE(model->demoMode());
  EXPECT_EQ(model->status(), "Demo stopped");
  EXPECT_FALSE(model->demo()->isRunning());
  EXPECT_FALSE(model->virtualCamera()->sourceActive());
  // Drains again so the sample taken below is made after leaving demo mode.
  takeSinkPictures();
  advance(0.5);
  auto queue = cameras->sinkQueue(kSink);
  ASSERT_TRUE(queue);
  auto sample = queue->dequeue();
  ASSERT_TRUE(sample);
  // Compared by width only: kBlackWidth tells the black picture apart from the 960-wide demo
  // picture.
  EXPECT_EQ(sample->imageBuffer()->width(), VirtualCameraManager::kBlackWidth)
      << "the camera is back to black pictures";
}

// A camera added after start() is picked up when demo mode starts, not at a later retry.
TEST_F(AppModelTest, DemoModeConnectsACameraThatAppearedSinceStartAtOnce) {
  // Removed before start(), so the model starts with no camera to connect.
  cameras->removeDevice(kCamera);
  start();
  ASSERT_FALSE(model->virtualCamera()->sinkQueue()) << "no camera at start";
  cameras->addDevice(
      test::FakeCameraDeviceSystem::camera(kCamera, VirtualCameraManager::kDeviceUID));
  model->toggleDemo();
  EXPECT_TRUE(model->virtualCamera()->sinkQueue()) << "without waiting for the next retry";
  advance(0.5);
  EXPECT_GT(takeSinkPictures(), 0u) << "the demo picture reaches the camera";
}

// Leaving demo mode resets the demo picture but keeps the edited demo state. Entering again
// replaces that state with a fresh one.
TEST_F(AppModelTest, EveryTurnOfDemoModeStartsFromAFreshDemoState) {
  start();
  model->toggleDemo();
  model->setFaceBlur(true, BlurStrength::light);
  model->setAvatar(true, AvatarCharacter::female);
  model->switchCamera();
  // Leaving: the picture's effects go off at once.
  model->toggleDemo();
  EXPECT_FALSE(model->demo()->faceBlurOn());
  EXPECT_FALSE(model->demo()->avatarOn());
  EXPECT_TRUE(model->demoState().faceBlurOn) << "kept while demo mode is off";
  model->toggleDemo();
  // Re-entering discards the blur, avatar and camera edits.
  EXPECT_EQ(model->demoState(), AppModel::makeDemoState());
  EXPECT_FALSE(model->demo()->faceBlurOn());
  EXPECT_EQ(model->demo()->avatarCharacter(), AvatarCharacter::male);
}

// The level survives leaving demo mode only while the demo tone is playing.
TEST_F(AppModelTest, LeavingDemoModeKeepsTheLevelOnlyWhileTheToneRuns) {
  start();
  model->toggleDemo();
  model->setDemoAudio(true);
  // Gives the tone virtual time to report a level above zero.
  advance(0.25);
  ASSERT_GT(model->audioLevel(), 0.0f);
  model->toggleDemo();
  EXPECT_GT(model->audioLevel(), 0.0f);
  model->toggleDemo();
  model->setDemoAudio(false);
  // A level set by hand with the tone off is cleared when demo mode ends.
  model->handleLevel(0.4f, {});
  model->toggleDemo();
  EXPECT_EQ(model->audioLevel(), 0.0f);
}

// --- demo sound

TEST_F(AppModelTest, TheDemoToneStartsRoutingAndStoppingItLeavesRoutingAsItIs) {
  start();
  model->setDemoAudio(true);
  EXPECT_TRUE(model->demoAudio());
  EXPECT_TRUE(model->virtualMic().routing());
  advance(0.25);
  // The peer reads the router's count of fed chunks, showing the tone reached the microphone.
  EXPECT_GT(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), 0);
  EXPECT_GT(model->audioLevel(), 0.0f);

  model->setDemoAudio(false);
  EXPECT_FALSE(model->demoAudio());
  EXPECT_EQ(model->audioLevel(), 0.0f);
  EXPECT_TRUE(model->virtualMic().routing()) << "until the next update of the outputs";
  // Counted after stopping, so any growth during the advance would mean the tone still runs.
  const auto fed = test::VirtualMicRouterPeer(model->virtualMic()).feedChunks();
  advance(0.5);
  EXPECT_EQ(test::VirtualMicRouterPeer(model->virtualMic()).feedChunks(), fed)
      << "the tone stopped";

  // Routing ends only when the outputs are recomputed.
  model->updateVirtualOutputs();
  EXPECT_FALSE(model->virtualMic().routing());
}

// --- monitoring

TEST_F(AppModelTest, MonitoringPlaysTheMicrophoneBackAndASecondOnDoesNothing) {
  start();
  model->setMonitorAudio(true);
  EXPECT_TRUE(model->monitorAudio());
  EXPECT_FALSE(model->monitorError());
  EXPECT_TRUE(model->audioPlayer()->monitoring());
  // The exact log text is compared, so changing its wording breaks this check.
  EXPECT_EQ(lines.back(), "本地监听开：设备回读（监听第三方软件拿到的那一侧）");
  // The player must run in the monitor's readback format.
  ASSERT_TRUE(model->monitor()->readbackFormat());
  EXPECT_EQ(model->audioPlayer()->connectedFormat(), model->monitor()->readbackFormat());

  // A second on must not log again.
  const auto logged = lines.size();
  model->setMonitorAudio(true);
  EXPECT_EQ(lines.size(), logged);

  // What other programs would record is played on the speakers.
  const std::vector<float> input(1024 * 2, 0.25f);
  sim->pushInput(mic.microphone, input);
  ASSERT_TRUE(sim->pump(mic.microphone, 1024));
  // Blocks scheduled on the player show the input reached the speakers.
  EXPECT_GT(model->audioPlayer()->scheduledBlocks(), 0);

  model->setMonitorAudio(false);
  EXPECT_FALSE(model->monitorAudio());
  EXPECT_FALSE(model->monitor()->isRunning());
  EXPECT_FALSE(model->audioPlayer()->monitoring());
  // Turning off writes its own log line.
  EXPECT_EQ(lines.back(), "本地监听关");
}

// With the microphone device gone, the monitor refuses to start. The refusal's description is kept
// as monitorError and logged.
TEST_F(AppModelTest, AMonitorThatCannotStartLeavesItsReason) {
  sim->removeDevice(mic.microphone);
  start();
  model->setMonitorAudio(true);
  EXPECT_FALSE(model->monitorAudio());
  // The expected text comes from the failure type itself rather than a literal.
  const std::string reason = VirtualMicMonitor::Failure::driverMissing().description();
  EXPECT_EQ(model->monitorError(), reason);
  EXPECT_FALSE(model->audioPlayer()->monitoring());
  EXPECT_EQ(lines.back(), "本地监听启动失败：" + reason);

  model->setMonitorAudio(false);
  // Already off, so turning off again adds no log line.
  EXPECT_EQ(lines.back(), "本地监听启动失败：" + reason) << "already off";
}

// The user (or the session manager) picks the writer as the output while monitoring: the
// microphone's sound would go back into it, so monitoring goes off with the reason a refused start
// gives.
TEST_F(AppModelTest, MonitoringGoesOffWhenTheDefaultOutputComesToFeedTheMicrophone) {
  // A separate speaker device with an output stream, made default so monitoring can start.
  audio::SimAudioSystem::DeviceSpec speakers;
  speakers.uid = "speakers";
  speakers.output = audio::SimAudioSystem::StreamSpec{};
  const audio::DeviceID output = sim->addDevice(speakers);
  sim->setDefaultOutput(output);
  start();
  model->setMonitorAudio(true);
  ASSERT_TRUE(model->monitorAudio());
  // Settles and clears announcements so only those caused by the output change are recorded.
  run();
  announced.clear();

  // The microphone driver's writer becomes the default output.
  sim->setDefaultOutput(mic.writer);
  run();
  const std::string reason = VirtualMicMonitor::Failure::outputIsVirtual().description();
  EXPECT_FALSE(model->monitorAudio());
  EXPECT_EQ(model->monitorError(), reason);
  EXPECT_FALSE(model->monitor()->isRunning());
  EXPECT_FALSE(model->audioPlayer()->monitoring());
  // Exactly these two fields, in this order: monitorAudio first, then monitorError.
  EXPECT_EQ(announced, (std::vector<Field>{Field::monitorAudio, Field::monitorError}));
  EXPECT_EQ(lines.back(), "本地监听已停止：" + reason);

  // Back on the speakers, monitoring is the user's to switch on again.
  sim->setDefaultOutput(output);
  // Restoring the speakers does not bring monitoring back by itself.
  run();
  EXPECT_FALSE(model->monitorAudio());
  model->setMonitorAudio(true);
  EXPECT_TRUE(model->monitorAudio());
  EXPECT_FALSE(model->monitorError());
}

// Once the model and root are gone, the monitor they held is stopped, and pumping input reaches
// nothing.
TEST_F(AppModelTest, AGoneModelsReadBackDoesNothing) {
  start();
  model->setMonitorAudio(true);
  // A shared pointer that keeps the monitor alive past the model.
  const auto monitor = model->monitor();
  model.reset();
  // Both are reset, since the root also holds the model.
  root.reset();
  EXPECT_FALSE(monitor->isRunning()) << "the model stopped it on its way out";
  sim->pushInput(mic.microphone, std::vector<float>(1024 * 2, 0.25f));
  // pump() reports false when nothing consumed the input.
  EXPECT_FALSE(sim->pump(mic.microphone, 1024));
}

// --- the virtual camera and microphone

TEST_F(AppModelTest, TheCameraActionsReachTheCameraManager) {
  // Each camera action is forwarded to the camera manager: activation, the stream switch (stored
  // in defaults) and installation.
  start();
  VirtualCameraManager& camera = *model->virtualCamera();
  ASSERT_TRUE(extensions->requests().empty());
  // The argument names the source, and it appears in the camera log line.
  model->activateVirtualCamera("virtualCameraControl");
  EXPECT_EQ(extensions->requests().size(), 1u);
  EXPECT_EQ(camera.status().kind(), VirtualCameraManager::Status::Kind::activating);
  // cameraLogged counts lines containing the text; exactly one activation request is logged.
  EXPECT_EQ(cameraLogged("activate() 提交请求（来自 virtualCameraControl）"), 1);

  ASSERT_TRUE(camera.streamEnabled());
  model->setVirtualCameraStreamEnabled(false);
  EXPECT_FALSE(camera.streamEnabled());
  model->setVirtualCameraStreamEnabled(true);
  EXPECT_TRUE(camera.streamEnabled());
  // The switch is stored under "orvanta.streamEnabled".
  EXPECT_TRUE(env->defaults->boolValue("orvanta.streamEnabled"));

  // The app already stands in its applications folder: the folder is shown, nothing copied.
  // (A relative app directory would not be recognised as already there, and replaced.)
  ASSERT_TRUE(env->bundle->root().is_absolute()) << "run with ORVANTA_BUILD_DIR set (ctest)";
  model->installVirtualCameraToApplications();
  EXPECT_FALSE(camera.copyMessage());
  // Exactly one folder is opened, and it ends in the app's name.
  ASSERT_EQ(workspace->opened().size(), 1u);
  EXPECT_EQ(std::filesystem::path(workspace->opened()[0]).filename(),
            VirtualCameraManager::kAppName);
}

// Switching the mic on starts one writer process through the router. Switching it off stops it and
// marks the off as the user's choice.
TEST_F(AppModelTest, TheMicrophoneSwitchRoutesThroughTheRouterAndOffIsTheUsersChoice) {
  start();
  VirtualMicRouter& router = model->virtualMic();
  ASSERT_FALSE(router.routing());
  model->setMicRouting(true);
  run();
  EXPECT_TRUE(router.routing());
  // One running process on the writer device while routing.
  EXPECT_EQ(sim->runningProcCount(mic.writer), 1u);

  model->setMicRouting(false);
  run();
  EXPECT_FALSE(router.routing());
  // The peer exposes the router's record that the user turned routing off.
  EXPECT_TRUE(test::VirtualMicRouterPeer(router).userDisabled());
  EXPECT_EQ(sim->runningProcCount(mic.writer), 0u);
}

}  // namespace
}  // namespace orvanta

// Supplies the QGuiApplication the demo picture's text needs.
ORVANTA_OFFSCREEN_GUI_TEST_MAIN()
