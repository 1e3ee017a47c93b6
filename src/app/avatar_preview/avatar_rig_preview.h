// The live 3D preview of the avatar, for the effect sheet's avatar section: a QQuickWidget whose
// Qt Quick 3D scene mirrors the coordinator's rig. The 3D nodes are made from the rig's scene
// once per rig and only moved on each tick (12 a second on the main queue while the widget is
// shown); a new rig, built only when the character or the look really changes, is shown in the
// same setAvatar call. Drawn with 2x multisampling, only when the pose or the widget changes, so
// at most as often as the rig ticks (well under 30 frames a second).
//
// Drawing needs OpenGL (an X server or Wayland with a GL driver): on the offscreen platform Qt
// Quick falls back to its software renderer, which shows no 3D at all (rendersWithOpenGL).
// Main thread only.
#pragma once

#include <QQuickWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "avatar_rig/avatar_rig_preview_coordinator.h"
#include "link/avatar.h"
#include "link/options.h"
#include "platform/dispatch.h"

namespace orvanta {

class AvatarRigPreview : public QQuickWidget {
 public:
  using Coordinator = AvatarRigPreviewCoordinator;
  using Options = AvatarRigPreviewCoordinator::Options;

  explicit AvatarRigPreview(Options options, QWidget* parent = nullptr);
  ~AvatarRigPreview() override;

  // The character and look to show; the sheet calls it whenever it is drawn. A rig is built
  // only when they differ from the last ones (the running animation goes on otherwise).
  void setAvatar(AvatarCharacter character, const AvatarCustomization& customization);

  const std::shared_ptr<Coordinator>& coordinator() const { return coordinator_; }
  // The rig whose scene the 3D nodes show; null until the first setAvatar or show.
  const std::shared_ptr<AvatarRig>& shownRig() const { return shownRig_; }
  // How many times 3D nodes were made from a rig's scene.
  std::uint64_t sceneBuilds() const { return sceneBuilds_; }
  // Whether Qt Quick draws with OpenGL, the only way it draws 3D here.
  bool rendersWithOpenGL() const;

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Mirror;

  // Makes the 3D nodes again when the coordinator's rig is not the one they show.
  void showCoordinatorRig();
  // Copies every node's transform and opacity from the rig to its 3D node.
  void movePose();

  std::shared_ptr<Coordinator> coordinator_;
  std::shared_ptr<AvatarRig> shownRig_;
  std::unique_ptr<Mirror> mirror_;
  std::uint64_t sceneBuilds_ = 0;
};

}  // namespace orvanta
