// The few view states the main window's root view holds for its sections, and how a section
// changes them: they start with the values below when the root view is made, and survive
// redraws and the content's rebuilds when the language changes (they live outside the rebuilt
// content). A section that changes one asks its owner, which presents or closes what the state
// stands for (the pickers' popovers, the camera guide sheet). Plain C++: no toolkit.
#pragma once

#include <optional>
#include <string>

#include "link/options.h"

namespace orvanta {

struct ViewStates {
  // The address typed into the connection panel.
  std::string manualIP;
  // The controls panel's popovers; the camera list closes the camera picker.
  bool showCameraPicker = false;
  bool showAspectPicker = false;
  bool showQualityPicker = false;
  bool showAudioPicker = false;
  // The effect whose settings popover is open; at most one.
  std::optional<EffectKind> effectSheet;
  // The camera activation guide sheet, opened by the virtual-devices section.
  bool showCameraGuide = false;
  // The microphone driver's install alert of the virtual-devices section.
  bool showMicInstallAlert = false;
};

// What the sections may read and change (the root view).
class ViewStateOwner {
 public:
  virtual ~ViewStateOwner() = default;
  virtual const ViewStates& states() const = 0;
  virtual void setManualIP(std::string text) = 0;
  virtual void setShowCameraPicker(bool show) = 0;
  virtual void setShowCameraGuide(bool show) = 0;
  virtual void setShowMicInstallAlert(bool show) = 0;
};

}  // namespace orvanta
