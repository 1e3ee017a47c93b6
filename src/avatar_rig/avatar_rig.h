// The small 3D head that previews the phone's avatar: built from a character and a look out of
// primitive shapes (spheres, boxes, one cylinder, one plane), lit by three lights, seen by one
// camera in front of a gradient backdrop. After building, only one value moves it: an
// AvatarExpression opens and closes the eyes and mouth, smiles, lifts the brows and turns the
// head; the idle step (tick) turns a time into such an expression.
//
// The scene is a renderer-neutral tree (rig_scene.h); apply and tick change only transforms and
// the lips' opacity, never the tree's structure, meshes or materials: a different character or
// look needs a new rig. Main thread only, including the process-wide backdrop image cache.
#pragma once

#include <memory>
#include <optional>

#include "avatar_rig/rig_scene.h"
#include "link/avatar.h"
#include "link/options.h"

namespace orvanta {

struct AvatarExpression {
  // 0 open, 1 closed.
  float blinkLeft = 0;
  float blinkRight = 0;
  // 0 closed, 1 fully open.
  float jawOpen = 0;
  float smile = 0;
  // Their difference raises (positive) or lowers the brows.
  float browInnerUp = 0;
  float browDown = 0;
  // Head angles in radians, used as they are; the six values above are clamped to 0...1.
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
};

class AvatarRig {
 public:
  // Builds the scene for `character` and `customization` (the character's default look when
  // there is none), in its initial pose: eyes closed, mouth slightly open.
  explicit AvatarRig(AvatarCharacter character,
                     std::optional<AvatarCustomization> customization = std::nullopt);
  AvatarRig(const AvatarRig&) = delete;
  AvatarRig& operator=(const AvatarRig&) = delete;

  const RigScene& scene() const { return scene_; }
  AvatarCharacter character() const { return character_; }
  const AvatarCustomization& customization() const { return customization_; }

  // The nodes that move, and the camera's.
  const RigNode& cameraNode() const { return *cameraNode_; }
  const RigNode& headPivot() const { return *headPivot_; }
  const RigNode& headNode() const { return *headNode_; }
  const RigNode& eyeGroupLeft() const { return *eyeGroupLeft_; }
  const RigNode& eyeGroupRight() const { return *eyeGroupRight_; }
  const RigNode& lidLeft() const { return *lidLeft_; }
  const RigNode& lidRight() const { return *lidRight_; }
  const RigNode& browLeft() const { return *browLeft_; }
  const RigNode& browRight() const { return *browRight_; }
  const RigNode& mouthGroup() const { return *mouthGroup_; }
  const RigNode& mouthCavity() const { return *mouthCavity_; }
  const RigNode& lowerLip() const { return *lowerLip_; }
  const RigNode& upperLip() const { return *upperLip_; }

  // Moves the nodes to show `expression`.
  void apply(const AvatarExpression& expression);
  // What apply changes on a node of the scene: the transforms of the named nodes above (the
  // camera's aside) and the lips' opacity.
  RigNodeChanges changes(const RigNode& node) const;
  // The idle animation at `time`, in seconds since the reference date (2001-01-01 UTC).
  void tick(double time);

  // The expression tick applies for `character` at `time`: a blink every 4.2 s, a gently moving
  // jaw and brows, a slow turn of the head.
  static AvatarExpression idleExpression(AvatarCharacter character, double time);
  // The depth (z in the mouth group) that puts a lip at height `y` on the front of the skull.
  static double lipDepth(AvatarCharacter character, double y);
  // The backdrop gradient for `color`, drawn on first use and shared from then on by every rig
  // of the process.
  static std::shared_ptr<const BackdropImage> backdropImage(AvatarBackgroundColor color);

 private:
  void build();

  RigScene scene_;
  AvatarCharacter character_;
  AvatarCustomization customization_;
  RigNode* cameraNode_ = nullptr;
  RigNode* headPivot_ = nullptr;
  RigNode* headNode_ = nullptr;
  RigNode* eyeGroupLeft_ = nullptr;
  RigNode* eyeGroupRight_ = nullptr;
  RigNode* lidLeft_ = nullptr;
  RigNode* lidRight_ = nullptr;
  RigNode* browLeft_ = nullptr;
  RigNode* browRight_ = nullptr;
  RigNode* mouthGroup_ = nullptr;
  RigNode* mouthCavity_ = nullptr;
  RigNode* lowerLip_ = nullptr;
  RigNode* upperLip_ = nullptr;
};

}  // namespace orvanta
