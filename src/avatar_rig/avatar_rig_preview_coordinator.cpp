/*
 * Keeps one AvatarRig for a preview and drives it. apply rebuilds the rig only when the character
 * or look differ from the last applied pair, and ticks the new rig at once. A repeating main-queue
 * timer calls tick, which advances the rig to the current time and then notifies the tick handler.
 * Time comes from the injected now when set, otherwise from the wall clock.
 */
#include "avatar_rig/avatar_rig_preview_coordinator.h"

#include <chrono>

#include "platform/dispatch_check.h"

namespace orvanta {

double secondsSinceReferenceDate() {
  // 2001-01-01 00:00:00 UTC in Unix time.
  constexpr double kReferenceDate = 978307200;
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count() - kReferenceDate;
}

std::shared_ptr<AvatarRigPreviewCoordinator> AvatarRigPreviewCoordinator::make(Options options) {
  return std::shared_ptr<AvatarRigPreviewCoordinator>(
      new AvatarRigPreviewCoordinator(std::move(options)));
}

AvatarRigPreviewCoordinator::AvatarRigPreviewCoordinator(Options options)
    : options_(std::move(options)), rig_(std::make_shared<AvatarRig>(AvatarCharacter::male)) {}

AvatarRigPreviewCoordinator::~AvatarRigPreviewCoordinator() {
  if (timer_) timer_->cancel();
}

double AvatarRigPreviewCoordinator::now() const {
  return options_.now ? options_.now() : secondsSinceReferenceDate();
}

bool AvatarRigPreviewCoordinator::apply(AvatarCharacter character,
                                        const AvatarCustomization& customization) {
  ORVANTA_DCHECK_ON_QUEUE(options_.mainQueue);
  // Both values must be set and equal; an unset pair never matches.
  if (appliedCharacter_ && *appliedCharacter_ == character && appliedCustomization_ &&
      *appliedCustomization_ == customization) {
    return false;
  }
  appliedCharacter_ = character;
  appliedCustomization_ = customization;
  auto rig = std::make_shared<AvatarRig>(character, customization);
  // The new rig is ticked before it replaces rig_, so it never shows up in its closed-eyed build
  // pose.
  rig->tick(now());
  rig_ = std::move(rig);
  return true;
}

void AvatarRigPreviewCoordinator::startTimer() {
  ORVANTA_DCHECK_ON_QUEUE(options_.mainQueue);
  if (timer_) return;
  // The weak capture keeps the timer from holding the coordinator alive. Ticks after it is gone do
  // nothing.
  timer_ = options_.mainQueue->schedule(kTickInterval, kTickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void AvatarRigPreviewCoordinator::stopTimer() {
  ORVANTA_DCHECK_ON_QUEUE(options_.mainQueue);
  if (!timer_) return;
  timer_->cancel();
  // Clearing timer_ lets timerRunning report false and startTimer schedule again.
  timer_.reset();
}

void AvatarRigPreviewCoordinator::tick() {
  ORVANTA_DCHECK_ON_QUEUE(options_.mainQueue);
  rig_->tick(now());
  if (tickHandler_) tickHandler_();
}

}  // namespace orvanta
