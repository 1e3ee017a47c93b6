// The controls panel: the aspect, quality, audio-quality and mute tiles, the level waveform, and
// the camera and mirror buttons. Each control shows the value of the shown state (or the
// fallback while there is none) and either calls the model or asks its owner to toggle a picker
// popover; nothing changes on a click until the model says so.
//
// The pickers' contents are made here too (aspectPicker ...): one row per case, in case order,
// the checkmark on the current value; choosing a row calls the model, then `chosen` (which
// closes the popover).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "link/options.h"
#include "link/stream_state.h"
#include "platform/dispatch.h"

class QLabel;

namespace orvanta {

class AppModel;
class CircleButton;
class ControlTile;
class MacWaveformView;
class PickerList;

// The values the controls show, from the shown state or, without one, the fallbacks.
struct ControlValues {
  bool stateShown = false;
  StreamAspect aspect = StreamAspect::r4x3;
  QualityTierOption tier = QualityTierOption::low;
  AudioQuality audioQuality = AudioQuality::vonr48;
  bool muted = false;
  bool mirror = false;
  std::optional<CameraInfo> camera;

  static ControlValues of(const std::optional<StreamState>& state);
};

class ControlsPanel : public QWidget {
 public:
  // What the panel asks of its owner: the picker popovers and the mirror.
  struct Actions {
    std::function<void()> toggleAspectPicker;
    std::function<void()> toggleQualityPicker;
    std::function<void()> toggleAudioPicker;
    std::function<void()> toggleCameraPicker;
    std::function<void()> toggleMirror;
  };

  // The waveform samples on `dispatcher`'s main queue by its clock.
  ControlsPanel(std::shared_ptr<AppModel> model, std::shared_ptr<dispatch::Dispatcher> dispatcher,
                Actions actions, QWidget* parent = nullptr);
  ~ControlsPanel() override;

  // Reads the shown state and the level again. Texts that depend on the language alone are set
  // when the panel is made: the window makes it anew for another language.
  void refresh();
  // Reads the level alone again: the waveform's input.
  void refreshLevel();

  QLabel* notConnectedText() const { return notConnected_; }
  ControlTile* aspectControl() const { return aspect_; }
  ControlTile* qualityControl() const { return quality_; }
  ControlTile* audioQualityControl() const { return audio_; }
  ControlTile* muteControl() const { return mute_; }
  CircleButton* cameraControl() const { return camera_; }
  CircleButton* mirrorControl() const { return mirror_; }
  MacWaveformView* waveform() const { return waveform_; }

  // The picker contents.
  static PickerList* aspectPicker(AppModel& model, std::function<void()> chosen);
  static PickerList* qualityPicker(AppModel& model, std::function<void()> chosen);
  static PickerList* audioQualityPicker(AppModel& model, std::function<void()> chosen);
  // The row of the current value in each picker.
  static int aspectRow(const ControlValues& values);
  static int qualityRow(const ControlValues& values);
  static int audioQualityRow(const ControlValues& values);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<AppModel> model_;
  Actions actions_;
  QLabel* notConnected_ = nullptr;
  ControlTile* aspect_ = nullptr;
  ControlTile* quality_ = nullptr;
  ControlTile* audio_ = nullptr;
  ControlTile* mute_ = nullptr;
  MacWaveformView* waveform_ = nullptr;
  CircleButton* camera_ = nullptr;
  CircleButton* mirror_ = nullptr;
};

}  // namespace orvanta
