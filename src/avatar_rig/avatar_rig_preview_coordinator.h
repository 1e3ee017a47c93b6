// What keeps the avatar preview's rig and animates it, apart from the view that draws it:
// one rig at a time, replaced only when the character or the look really changes (so redraws of
// the surrounding sheet keep the running animation), and a timer that ticks the rig 12 times a
// second on the main queue while the view is shown.
//
// The timer holds the coordinator weakly: a coordinator that goes away stops the ticks. The view
// learns of each tick through the tick handler and moves its nodes. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "avatar_rig/avatar_rig.h"
#include "link/avatar.h"
#include "link/options.h"
#include "platform/dispatch.h"

namespace orvanta {

// Seconds since the reference date, 2001-01-01 00:00:00 UTC, by the system's wall clock.
double secondsSinceReferenceDate();

class AvatarRigPreviewCoordinator
    : public std::enable_shared_from_this<AvatarRigPreviewCoordinator> {
 public:
  static constexpr dispatch::Duration kTickInterval = dispatch::seconds(1.0 / 12);

  struct Options {
    // The queue the coordinator lives on and its timer fires on.
    dispatch::QueuePtr mainQueue;
    // The time the idle animation follows, in seconds since the reference date; null:
    // secondsSinceReferenceDate.
    std::function<double()> now;
  };

  // A coordinator with the male character's default rig, nothing applied yet and no timer.
  static std::shared_ptr<AvatarRigPreviewCoordinator> make(Options options);
  ~AvatarRigPreviewCoordinator();
  AvatarRigPreviewCoordinator(const AvatarRigPreviewCoordinator&) = delete;
  AvatarRigPreviewCoordinator& operator=(const AvatarRigPreviewCoordinator&) = delete;

  // The rig the view shows.
  const std::shared_ptr<AvatarRig>& rig() const { return rig_; }
  // The character and look of the last rig built from the view's inputs; nothing before the
  // first apply.
  const std::optional<AvatarCharacter>& appliedCharacter() const { return appliedCharacter_; }
  const std::optional<AvatarCustomization>& appliedCustomization() const {
    return appliedCustomization_;
  }
  bool timerRunning() const { return timer_ != nullptr; }

  // The view's inputs. Unless they equal the applied ones, builds a new rig for them, ticks it
  // once with the current time (so it shows the idle pose at once) and returns true; otherwise
  // nothing changes and it returns false.
  bool apply(AvatarCharacter character, const AvatarCustomization& customization);
  // Starts the repeating tick unless it runs already.
  void startTimer();
  // Stops the tick (the view has gone); startTimer starts it again.
  void stopTimer();
  // Ticks the rig with the current time, then calls the tick handler.
  void tick();
  // Called after every tick, on the main queue.
  void setTickHandler(std::function<void()> handler) { tickHandler_ = std::move(handler); }

 private:
  explicit AvatarRigPreviewCoordinator(Options options);
  double now() const;

  Options options_;
  std::shared_ptr<AvatarRig> rig_;
  std::optional<AvatarCharacter> appliedCharacter_;
  std::optional<AvatarCustomization> appliedCustomization_;
  std::shared_ptr<dispatch::Timer> timer_;
  std::function<void()> tickHandler_;
};

}  // namespace orvanta
