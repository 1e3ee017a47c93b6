// The main window's root view: it holds the app's model and the few view states its sections
// share, arranges the eight sections from top to bottom, opens the popovers and the two sheets,
// and starts the model when it is first shown.
//
//   1 header              the app's name, the status line, the language picker
//   2 preview area        takes all height the others leave (preview_area.h)
//   3 effect buttons      one per effect; each opens its settings popover
//   4 controls panel      dimmed to 55 % and inert while no state is shown (controls_panel.h)
//   5 connection panel    made by the factories in `Sections`
//   6 divider
//   7 virtual devices     made by the factories in `Sections`
//   8 developer section   made by the factories in `Sections`
//
// The content is built by a LanguageRefresh: anew, in the new language, whenever the effective
// language changes. The view states, the model and the preview widget live here, outside the
// content, and survive. Sections follow the model, the camera manager and the microphone router:
// every announced change marks the parts of the window that show it (partsOf), and one refresh,
// run once per turn of the event loop however many changes came in that turn, redraws the parts
// marked since the last one. A level message, which comes with every 20 ms of the phone's sound,
// so redraws the waveform alone. Texts that depend only on the language are looked up when the
// content is built for it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_model.h"
#include "app/views/content_view_state.h"
#include "link/options.h"
#include "platform/dispatch.h"

class QLabel;
class QGraphicsOpacityEffect;

namespace orvanta {

class CircleButton;
class ControlsPanel;
class LanguagePicker;
class LanguageRefresh;
class Popover;
class PreviewArea;
class VideoLayerView;

// A section that reads the model when the window refreshes the part it stands in. Section
// widgets made by the factories may derive from it to be refreshed with the others (or follow the
// model themselves).
class Section {
 public:
  virtual ~Section() = default;
  virtual void refresh() = 0;
};

// One line of plain text, cut at the end with an ellipsis when it does not fit.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class ContentView : public QWidget, public ViewStateOwner {
 public:
  class Body;

  // Makers of the sections and sheets that other files provide; each is called when the content
  // is built (sections) or shown (popover contents, sheets). An empty maker, or one that gives
  // nothing, leaves an empty place (sections) or shows nothing (sheets).
  struct Sections {
    std::function<QWidget*(ContentView&)> connectionPanel;
    std::function<QWidget*(ContentView&)> virtualDevicesSection;
    std::function<QWidget*(ContentView&)> developerSection;
    // The content of the camera picker popover.
    std::function<QWidget*(ContentView&)> cameraList;
    // The content of an effect's settings popover.
    std::function<QWidget*(ContentView&, EffectKind)> effectSheet;
    // Window-modal sheets: the camera activation guide while showCameraGuide is set, the
    // password prompt while the model asks for the password.
    std::function<QDialog*(ContentView&)> cameraGuide;
    std::function<QDialog*(ContentView&)> passwordPrompt;

    // The app's own (content_sections.cpp).
    static Sections app();
  };

  // The window's pieces, as built for the current language.
  struct Pieces {
    QWidget* body = nullptr;
    QLabel* appName = nullptr;
    ElidedLabel* status = nullptr;
    LanguagePicker* languagePicker = nullptr;
    PreviewArea* previewArea = nullptr;
    std::array<CircleButton*, 3> effectButtons{};  // in EffectKind order
    ControlsPanel* controlsPanel = nullptr;
    QWidget* connectionPanel = nullptr;
    QWidget* virtualDevicesSection = nullptr;
    QWidget* developerSection = nullptr;
    Popover* aspectPopover = nullptr;
    Popover* qualityPopover = nullptr;
    Popover* audioPopover = nullptr;
    Popover* cameraPopover = nullptr;
    Popover* effectPopover = nullptr;
  };

  // The content with its margin is never smaller than this, nor than its rows need in the
  // current language.
  static constexpr int kMinimumWidth = 980;
  static constexpr int kMinimumHeight = 660;
  static constexpr double kInertOpacity = 0.55;

  // The parts of the content a change redraws, as bits of `Parts`.
  enum Part : unsigned {
    kHeader = 1u << 0,           // the status line
    kShownState = 1u << 1,       // everything that shows the shown state: the preview area, the
                                 // effect buttons, the controls panel, the open pickers and
                                 // popover contents
    kLevel = 1u << 2,            // the controls panel's waveform level
    kConnectionPanel = 1u << 3,  // the section in each place
    kVirtualDevices = 1u << 4,
    kDeveloper = 1u << 5,
    kSheets = 1u << 6,  // the camera guide and the password prompt
    kAllParts = (1u << 7) - 1,
  };
  using Parts = unsigned;
  // The parts that show a field of the model.
  static Parts partsOf(AppModel::Field field);

  // The waveform and the preview's pictures run on `dispatcher` (its main queue is this
  // widget's thread).
  ContentView(std::shared_ptr<AppModel> model, std::shared_ptr<dispatch::Dispatcher> dispatcher,
              Sections sections = Sections::app(), QWidget* parent = nullptr);
  ~ContentView() override;

  const std::shared_ptr<AppModel>& model() const { return model_; }
  const std::shared_ptr<dispatch::Dispatcher>& dispatcher() const { return dispatcher_; }

  // --- view states
  const ViewStates& states() const override { return states_; }
  void setManualIP(std::string text) override;
  void setShowCameraPicker(bool show) override;
  void setShowAspectPicker(bool show);
  void setShowQualityPicker(bool show);
  void setShowAudioPicker(bool show);
  // Opens the effect popover of a kind (replacing one that is open), or closes it.
  void setEffectSheet(std::optional<EffectKind> kind);
  void setShowCameraGuide(bool show) override;
  void setShowMicInstallAlert(bool show) override;

  // The mirror button (AppModel::toggleMirror): in demo mode the demo state and picture mirror at
  // once; with a phone the command goes out and the button follows the phone's next state.
  void toggleMirror();

  // Asks for a refresh of `parts` in the next turn of the event loop.
  void scheduleRefresh(Parts parts = kAllParts);
  // Refreshes every part now, with those asked for.
  void refreshNow();

  // --- the pieces, for the window's pictures (window_shots.h)
  const Pieces& pieces() const { return pieces_; }
  VideoLayerView* preview() const { return preview_; }

 private:
  // Tests read the sheets and the build and refresh counts (tests/app/content_view_peer.h).
  friend class ContentViewTestPeer;

  QWidget* build();
  void shown();
  void syncPopovers();
  void syncSheets();
  void openPicker(Popover* popover, QWidget* anchor, QWidget* content);
  void refresh(Parts parts);

  std::shared_ptr<AppModel> model_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  Sections sections_;
  ViewStates states_;
  Pieces pieces_;
  LanguageRefresh* refresh_ = nullptr;
  VideoLayerView* preview_ = nullptr;
  QGraphicsOpacityEffect* controlsOpacity_ = nullptr;
  std::optional<EffectKind> effectShown_;
  QPointer<QWidget> cameraList_;
  QPointer<QDialog> cameraGuide_;
  QPointer<QDialog> passwordPrompt_;
  Parts pendingParts_ = 0;
  int refreshCount_ = 0;
  int buildCount_ = 0;
  AppModel::ObserverId modelObserver_ = 0;
  std::uint64_t cameraObserver_ = 0;
  std::uint64_t routerObserver_ = 0;
};

}  // namespace orvanta
