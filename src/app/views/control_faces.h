// The small faces the window's buttons draw, and the two button shapes that carry them.
//
// Faces: a 46-point circle with a symbol (controlCircle, effectCircle: tinted with a white symbol
// when active, else quaternary with a primary one), the microphone (micIcon: "mic.slash.fill" in
// red when muted, else "mic.fill") and the quality bars (four bars, the first `lit` of them
// filled). Buttons: ControlTile, a fixed 68 x 78 box with a face on a quaternary circle above a
// caption2 text; CircleButton, a face above a caption text that takes an equal share of its
// row, its text shrinking to 60 % of its size before it is cut off.
//
// Both buttons are plain (no border, no background) and take clicks on their whole rectangle.
// They show what they are given and never change it themselves: the owner acts on `clicked` and
// sets the new face when the model says so. Texts are plain text.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <string>
#include <string_view>

class QPainter;
class QPalette;
class QRectF;

namespace orvanta {

namespace faces {

// The circle of the circle buttons and the tiles, in points.
constexpr int kCircle = 46;
// The symbols on the circles, in points (the system font at 18 pt).
constexpr int kSymbol = 18;

// A circle filled with the tint colour when active, else the quaternary colour, with the symbol
// centred on it in white when active, else the primary colour.
void paintControlCircle(QPainter& painter, const QRectF& circle, bool active,
                        std::string_view symbol, const QPalette& palette, qreal dpr);
// The microphone symbol centred in `box`.
void paintMicIcon(QPainter& painter, const QRectF& box, bool muted, const QPalette& palette,
                  qreal dpr);
// Four bottom-aligned bars, 3 points wide, 2 apart, 7, 10, 13 and 16 points high, centred in
// `box`; the first `lit` in the primary colour, the rest quaternary.
void paintQualityBars(QPainter& painter, const QRectF& box, int lit, const QPalette& palette);

// Draws plain `text` in `box` with `flags` (alignments taken as they are, on screen), reading it
// in its own direction: "48 kHz" stays "48 kHz" in a right-to-left window, an Arabic name stays
// right to left in a left-to-right one. A line centred vertically stands in the middle of `box`
// whatever fonts its script is drawn from (style::centredTextBox).
void drawText(QPainter& painter, const QRectF& box, int flags, const QString& text);

// `text` on one line, cut at the end with an ellipsis when wider than `width`.
QString elided(const QString& text, const QFont& font, int width);

}  // namespace faces

// One of the four tiles of the controls row.
class ControlTile : public QAbstractButton {
 public:
  enum class Face { symbol, qualityBars, mic };

  static constexpr int kWidth = 68;
  static constexpr int kHeight = 78;

  explicit ControlTile(QWidget* parent = nullptr);

  // What stands on the circle: a symbol, the quality bars with `lit` bars filled, or the
  // microphone (muted or not).
  void setSymbolFace(std::string symbol);
  void setQualityBarsFace(int lit);
  void setMicFace(bool muted);
  void setCaption(const QString& caption);

  Face face() const { return face_; }
  const std::string& symbol() const { return symbol_; }
  int litBars() const { return lit_; }
  bool micMuted() const { return muted_; }
  const QString& caption() const { return caption_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Face face_ = Face::symbol;
  std::string symbol_;
  int lit_ = 0;
  bool muted_ = false;
  QString caption_;
};

// A circle face above a caption: the camera and mirror controls and the effect buttons.
class CircleButton : public QAbstractButton {
 public:
  // The least share of its normal size the caption's font shrinks to before the text is cut.
  static constexpr double kMinimumTextScale = 0.6;

  explicit CircleButton(QWidget* parent = nullptr);

  void setFace(bool active, std::string symbol);
  void setCaption(const QString& caption);

  bool active() const { return active_; }
  const std::string& symbol() const { return symbol_; }
  const QString& caption() const { return caption_; }
  // The caption's font size as drawn at the current width, and whether it had to be cut.
  double captionScale() const;
  bool captionCut() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont captionFont(double scale) const;

  bool active_ = false;
  std::string symbol_;
  QString caption_;
};

}  // namespace orvanta
