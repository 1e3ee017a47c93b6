// The preview area: the model's one preview (VideoLayerView) on black in a rounded rectangle,
// with, in its top-trailing corner, the status pill (green "streaming" while a state is shown,
// orange "waiting" otherwise), one badge per active effect in the fixed order avatar, face
// blur, voice, and while the shown state says so the paused notice over them, which lets clicks
// through to the picture.
//
// The area holds no state: refresh() derives everything from the model (the notice's text, which
// depends on the language alone, is set when the area is made). The preview widget
// itself belongs to the window (it outlives rebuilds of the content); the area only places it.
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "link/stream_state.h"

class QVBoxLayout;

namespace orvanta {

class AppModel;
class VideoLayerView;

// A text on a black capsule, with a coloured dot before it when `dot` is set: the status pill
// and the effect badges.
class Capsule : public QWidget {
 public:
  struct Look {
    int paddingX;
    int paddingY;
    double textOpacity;  // of white
    bool dot;
  };
  Capsule(Look look, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setDotColour(const QColor& colour);
  const QString& text() const { return text_; }
  const QColor& dotColour() const { return dotColour_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  QString text_;
  QColor dotColour_;
};

// "mic.fill" above the video-paused text, on a black rounded rectangle; clicks pass through.
class PausedNotice : public QWidget {
 public:
  explicit PausedNotice(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class PreviewArea : public QWidget {
 public:
  PreviewArea(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
  ~PreviewArea() override;

  // Places the window's preview widget in the area (under the notices).
  void setPreview(VideoLayerView* preview);
  VideoLayerView* preview() const { return preview_; }
  // Gives the preview widget back to `parent` (before the area goes).
  void releasePreview(QWidget* parent);

  // Reads the model again.
  void refresh();

  Capsule* pill() const { return pill_; }
  // The badges shown, top to bottom.
  std::vector<Capsule*> badges() const;
  PausedNotice* pausedNotice() const { return paused_; }

  // The effect titles of the badges a state gets, in their fixed order (none without a state).
  static std::vector<std::string> badgeTitles(const std::optional<StreamState>& state);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void place();

  std::shared_ptr<AppModel> model_;
  VideoLayerView* preview_ = nullptr;
  QWidget* corners_ = nullptr;
  QWidget* column_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  Capsule* pill_ = nullptr;
  std::vector<Capsule*> badges_;
  PausedNotice* paused_ = nullptr;
};

}  // namespace orvanta
