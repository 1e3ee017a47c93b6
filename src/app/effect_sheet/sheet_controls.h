// The small controls of the settings sheets: a labelled switch, a segmented picker, a colour
// swatch and a selectable list row.
//
// Each one shows only the value it is given (setChecked, setSelectedIndex) and never changes it
// on its own: a click or a key asks for a value through a callback, and the control keeps
// showing the old one until its owner hands it the next value, which is the model's. So a
// choice the phone has not confirmed yet is never shown as made. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/views/style.h"

class QHBoxLayout;
class QLabel;

namespace orvanta {

// Draws the widget's text in one of the style table's colours.
void setForeground(QWidget* widget, style::Colour colour);
// A label that shows its text as plain text (the sheets' texts are never markup).
QLabel* plainLabel(QWidget* parent);

// A vertically scrolling area as tall as its content up to `maxHeight`, then scrolling with its
// indicator shown; it follows its content's size as texts or fonts change (a plain QScrollArea
// keeps the size it measured first).
class ContentScrollArea : public QScrollArea {
 public:
  explicit ContentScrollArea(int maxHeight, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
};

// A checkable button whose click does not flip it: it shows its checked state as given.
class ShownStateButton : public QAbstractButton {
 public:
  explicit ShownStateButton(QWidget* parent = nullptr);

 protected:
  void nextCheckState() override {}
};

// A label on the leading side and an on/off switch on the trailing side of the full width.
// A click anywhere on it asks for the other value through onToggle.
class SwitchToggle : public ShownStateButton {
 public:
  explicit SwitchToggle(QWidget* parent = nullptr);

  // Called with the value the user asks for (the opposite of the one shown).
  std::function<void(bool wanted)> onToggle;

  // Where the switch itself is drawn.
  QRect switchRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A row of equal segments, one selected, that stretches to the width it is given. The segments
// are buttons of their own (each checked while selected), so they take focus and keys like
// any button. A click on a segment, also on the selected one, calls onPick with its index.
class SegmentedPicker : public QWidget {
 public:
  explicit SegmentedPicker(QWidget* parent = nullptr);

  // One segment per title, in order; the selection is kept when the count stays.
  void setSegments(const QStringList& titles);
  // -1: none selected.
  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }
  int count() const { return int(segments_.size()); }
  QAbstractButton* segment(int index) const { return segments_.at(std::size_t(index)); }

  std::function<void(int index)> onPick;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Segment;

  QHBoxLayout* row_ = nullptr;
  std::vector<QAbstractButton*> segments_;
  int selected_ = -1;
};

// A circle of 22 by 22 filled with one colour, ringed in the accent tint while checked (the
// current value) and thinly otherwise. Only the circle takes clicks; each click calls onPick,
// also on the current value.
class ColorSwatch : public ShownStateButton {
 public:
  static constexpr int kDiameter = 22;

  explicit ColorSwatch(const QColor& fill, QWidget* parent = nullptr);

  const QColor& fill() const { return fill_; }
  std::function<void()> onPick;

  QSize sizeHint() const override { return {kDiameter, kDiameter}; }

 protected:
  bool hitButton(const QPoint& position) const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
};

// A row of a list that is a plain button (no bezel) over its whole rectangle: a symbol in a
// frame of 22 by 18, the title, and a checkmark at the trailing edge while checked; the symbol
// is drawn in the accent tint while checked and in the secondary colour otherwise. Each click
// calls onPick, also on the checked row.
class SelectableRow : public ShownStateButton {
 public:
  SelectableRow(std::string_view symbolName, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  // The symbol and the checkmark follow the checked state.
  void setSelected(bool selected);

  std::function<void()> onPick;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void redrawSymbols();

  std::string symbolName_;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* checkmark_ = nullptr;
};

}  // namespace orvanta
