// The preview's coordinator on the virtual clock: one rig at a time, rebuilt only for a new
// character or look and shown at once in its idle pose; 12 ticks a second on the main queue
// while the timer runs, none after it stops or the coordinator goes.
#include "avatar_rig/avatar_rig_preview_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "test_support/manual_dispatcher.h"

namespace orvanta {
namespace {

class CoordinatorTest : public ::testing::Test {
 protected:
  // A time of day in seconds since the reference date, moving with the virtual clock.
  static constexpr double kBase = 789600000.5;

  double now() const { return kBase + dispatcher_.clock().nowSeconds(); }

  std::shared_ptr<AvatarRigPreviewCoordinator> make() {
    auto coordinator =
        AvatarRigPreviewCoordinator::make({dispatcher_.mainQueue(), [this] { return now(); }});
    coordinator->setTickHandler([this] { ++ticks_; });
    return coordinator;
  }

  // The pose a rig shows after ticking at `time`.
  static double eyeScaleAt(AvatarCharacter character, double time) {
    AvatarRig rig(character);
    rig.tick(time);
    return rig.eyeGroupLeft().scale.y;
  }
  static Quaternion headAt(AvatarCharacter character, double time) {
    AvatarRig rig(character);
    rig.tick(time);
    return rig.headPivot().orientation;
  }

  dispatch::ManualDispatcher dispatcher_;
  int ticks_ = 0;
};

const AvatarCustomization kFemaleLook = AvatarCustomization::defaults(AvatarCharacter::female);

TEST_F(CoordinatorTest, StartsWithTheMaleDefaultRigAndNothingApplied) {
  auto coordinator = make();
  ASSERT_TRUE(coordinator->rig());
  EXPECT_EQ(coordinator->rig()->character(), AvatarCharacter::male);
  EXPECT_EQ(coordinator->rig()->customization(),
            AvatarCustomization::defaults(AvatarCharacter::male));
  EXPECT_FALSE(coordinator->appliedCharacter());
  EXPECT_FALSE(coordinator->appliedCustomization());
  EXPECT_FALSE(coordinator->timerRunning());
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(ticks_, 0);
}

TEST_F(CoordinatorTest, TheFirstApplyReplacesTheDefaultRigWithOneInItsIdlePose) {
  auto coordinator = make();
  const auto initial = coordinator->rig();
  dispatcher_.advance(dispatch::seconds(0.25));
  EXPECT_TRUE(coordinator->apply(AvatarCharacter::female, kFemaleLook));
  ASSERT_NE(coordinator->rig(), initial);
  EXPECT_EQ(coordinator->rig()->character(), AvatarCharacter::female);
  EXPECT_EQ(coordinator->rig()->customization(), kFemaleLook);
  EXPECT_EQ(coordinator->appliedCharacter(), AvatarCharacter::female);
  EXPECT_EQ(coordinator->appliedCustomization(), kFemaleLook);
  // Ticked at once: the idle pose of this moment, not the built pose with closed eyes.
  EXPECT_EQ(coordinator->rig()->headPivot().orientation, headAt(AvatarCharacter::female, now()));
  EXPECT_EQ(coordinator->rig()->eyeGroupLeft().scale.y, eyeScaleAt(AvatarCharacter::female, now()));
  EXPECT_NE(coordinator->rig()->eyeGroupLeft().scale.y,
            AvatarRig(AvatarCharacter::female).eyeGroupLeft().scale.y);
  // Applying is not a tick of the animation.
  EXPECT_EQ(ticks_, 0);
}

TEST_F(CoordinatorTest, RebuildsOnlyWhenTheCharacterOrTheLookChanges) {
  auto coordinator = make();
  ASSERT_TRUE(coordinator->apply(AvatarCharacter::female, kFemaleLook));
  const auto rig = coordinator->rig();

  // Redraws of the sheet with the same inputs keep the rig and its animation.
  dispatcher_.advance(dispatch::seconds(0.5));
  EXPECT_FALSE(coordinator->apply(AvatarCharacter::female, kFemaleLook));
  EXPECT_EQ(coordinator->rig(), rig);

  AvatarCustomization blond = kFemaleLook;
  blond.hairColor = AvatarHairColor::blond;
  EXPECT_TRUE(coordinator->apply(AvatarCharacter::female, blond));
  const auto blondRig = coordinator->rig();
  EXPECT_NE(blondRig, rig);
  EXPECT_EQ(blondRig->customization().hairColor, AvatarHairColor::blond);

  // The same look with the other character is a new rig too.
  EXPECT_TRUE(coordinator->apply(AvatarCharacter::male, blond));
  EXPECT_NE(coordinator->rig(), blondRig);
  EXPECT_EQ(coordinator->rig()->character(), AvatarCharacter::male);
  EXPECT_FALSE(coordinator->apply(AvatarCharacter::male, blond));
}

TEST_F(CoordinatorTest, TicksTwelveTimesASecondWithTheTimeOfEachTick) {
  auto coordinator = make();
  coordinator->apply(AvatarCharacter::male, AvatarCustomization::defaults(AvatarCharacter::male));
  coordinator->startTimer();
  coordinator->startTimer();  // a second start adds no second timer
  EXPECT_TRUE(coordinator->timerRunning());

  dispatcher_.advance(AvatarRigPreviewCoordinator::kTickInterval - dispatch::Duration(1));
  EXPECT_EQ(ticks_, 0);
  dispatcher_.advance(dispatch::Duration(1));
  EXPECT_EQ(ticks_, 1);
  EXPECT_EQ(coordinator->rig()->headPivot().orientation, headAt(AvatarCharacter::male, now()));

  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(ticks_, 13);
  EXPECT_EQ(coordinator->rig()->headPivot().orientation, headAt(AvatarCharacter::male, now()));

  // A rebuilt rig goes on ticking.
  coordinator->apply(AvatarCharacter::female, kFemaleLook);
  dispatcher_.advance(AvatarRigPreviewCoordinator::kTickInterval);
  EXPECT_EQ(ticks_, 14);
  EXPECT_EQ(coordinator->rig()->headPivot().orientation, headAt(AvatarCharacter::female, now()));
}

TEST_F(CoordinatorTest, StoppingEndsTheTicksAndStartingAgainResumesThem) {
  auto coordinator = make();
  coordinator->startTimer();
  dispatcher_.advance(dispatch::seconds(0.5));
  EXPECT_EQ(ticks_, 6);
  coordinator->stopTimer();
  EXPECT_FALSE(coordinator->timerRunning());
  const Quaternion still = coordinator->rig()->headPivot().orientation;
  dispatcher_.advance(dispatch::seconds(2));
  EXPECT_EQ(ticks_, 6);
  EXPECT_EQ(coordinator->rig()->headPivot().orientation, still);

  coordinator->startTimer();
  dispatcher_.advance(dispatch::seconds(0.5));
  EXPECT_EQ(ticks_, 12);
}

TEST_F(CoordinatorTest, ACoordinatorThatGoesAwayTicksNoMore) {
  auto coordinator = make();
  coordinator->startTimer();
  dispatcher_.advance(dispatch::seconds(0.25));
  EXPECT_EQ(ticks_, 3);
  coordinator.reset();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(ticks_, 3);
  EXPECT_EQ(dispatcher_.pending(), 0u);
}

TEST(ReferenceDate, SecondsSinceTheStartOf2001) {
  const double unixNow =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(secondsSinceReferenceDate(), unixNow - 978307200.0, 5.0);
}

}  // namespace
}  // namespace orvanta
