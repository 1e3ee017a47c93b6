// Small pieces the window's sections share: texts shown as plain text, labels and buttons that
// shorten long texts instead of growing, a switch, a link-styled button, a small busy indicator,
// and a label cut after a number of lines.
//
// Texts that come from the phone or the network (phone and camera names, failure messages) go
// through displayText (display_text.h) and are shown by these pieces as plain text: bounded,
// never read as markup, no control character breaking a line, no direction override reaching
// outside the name.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <string_view>

#include "app/views/display_text.h"
#include "app/views/style.h"

class QDialog;
class QTimer;
class QVBoxLayout;

namespace orvanta {

// A looked-up text of the current language.
QString localizedQString(std::string_view key);
// A button title that shows `text` as it is ('&' would otherwise mark a shortcut letter).
QString buttonTitle(const QString& text);

// A plain-text label in a text style and colour.
QLabel* makeLabel(const QString& text, style::TextStyle textStyle,
                  style::Weight weight = style::Weight::regular,
                  style::Colour colour = style::Colour::primary, QWidget* parent = nullptr);
// Sets a label's text colour from the style table.
void setTextColour(QWidget* widget, style::Colour colour);

// One line of plain text, shortened with an ellipsis (at the end or in the middle) when the
// width it is given is too small. Its preferred width is the whole text's, up to `maxPreferred`
// (0: no bound), and it can shrink to a few characters. When it is selectable, copying a
// selection of everything it shows copies the whole text.
class EllipsisLabel : public QLabel {
 public:
  explicit EllipsisLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  void setMaxPreferredWidth(int pixels);
  void setSelectable(bool selectable);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void elide();

  Qt::TextElideMode mode_;
  QString full_;
  int maxPreferred_ = 0;
};

// A push button whose title is plain text shortened at the end when the button is narrower than
// the title; it prefers at most `maxPreferred` pixels (0: no bound).
class EllipsisButton : public QPushButton {
 public:
  explicit EllipsisButton(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  void setMaxPreferredWidth(int pixels);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  QString full_;
  int maxPreferred_ = 0;
};

// Plain text wrapped onto at most `maxLines` lines; what does not fit is cut, the last line
// ending in an ellipsis.
class LineLimitedLabel : public QWidget {
 public:
  LineLimitedLabel(int maxLines, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // The lines shown at the current width.
  QStringList shownLines() const;
  void setColour(style::Colour colour);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList linesFor(int width) const;

  int maxLines_;
  QString text_;
  style::Colour colour_ = style::Colour::primary;
};

// A switch with its label on the leading side. It shows what it is told (setOn) and never flips
// itself: a click or the space bar asks `onToggle` for the other position, and the owner shows
// the outcome when it redraws.
class LabelledSwitch : public QAbstractButton {
 public:
  explicit LabelledSwitch(const QString& label, QWidget* parent = nullptr);

  void setOn(bool on);
  bool isOn() const { return on_; }
  // Called with the position asked for.
  std::function<void(bool wanted)> onToggle;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  bool on_ = false;
};

// A borderless button drawn as a link: its title in the tint colour, a pointing hand over it.
class LinkButton : public QPushButton {
 public:
  explicit LinkButton(const QString& title, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void recolour();
};

// A small indeterminate progress indicator: an arc that turns while it is shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr);

  QSize sizeHint() const override { return {16, 16}; }
  bool isSpinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* timer_ = nullptr;
  int step_ = 0;
};

// Makes `sheet` a window-modal sheet `width` pixels wide that fits its content: a column with
// the sheets' margins and spacing, whose first row is the headline title (empty until set).
struct SheetFrame {
  QVBoxLayout* column;
  QLabel* title;
};
SheetFrame makeSheetFrame(QDialog* sheet, int width);

// A thin line: vertical `length` pixels high, or horizontal across the width it is given.
QWidget* makeDivider(Qt::Orientation orientation, int length = 0, QWidget* parent = nullptr);

}  // namespace orvanta
