// Popovers and the pickers shown in them.
//
// A Popover is a popup window that opens below the control it belongs to (its anchor), centred
// on it and kept on the screen. It closes by itself when the user clicks anywhere outside it;
// a click on its own anchor only closes it (the click is not passed on), so the anchor's second
// click closes the popover rather than opening it again. Whoever opened it learns of a close it
// did not ask for through `setClosedByItself`.
//
// A PickerList is the content of the aspect, quality and audio pickers: one PickerRow per choice,
// in order, the current one carrying a checkmark.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <vector>

class QVBoxLayout;

namespace orvanta {

class Popover : public QFrame {
 public:
  // The popover's window belongs to `parent` (it goes when the parent goes).
  explicit Popover(QWidget* parent);

  // The content; the popover takes it and lets go of the previous one.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  // Opens below `anchor`, or moves there when open already.
  void showBelow(QWidget* anchor);
  // Closes without telling the closed-by-itself hook.
  void dismiss();
  QWidget* anchor() const { return anchor_; }

  // Called once the popover closed other than by dismiss (a click outside it, Escape).
  void setClosedByItself(std::function<void()> hook) { closedByItself_ = std::move(hook); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void place();

  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QWidget> anchor_;
  bool dismissing_ = false;
  std::function<void()> closedByItself_;
};

// One row of a picker: its text, a flexible space of at least 12 points and, on the current
// choice, a checkmark. A plain button whose whole rectangle takes clicks.
class PickerRow : public QAbstractButton {
 public:
  explicit PickerRow(const QString& text, QWidget* parent = nullptr);

  void setMarked(bool marked);
  bool marked() const { return marked_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool marked_ = false;
  bool hovered_ = false;
};

class PickerList : public QWidget {
 public:
  struct Choice {
    QString text;
    // Called when the row is chosen.
    std::function<void()> choose;
  };

  // `minimumWidth` in points; rows stand 2 points apart inside 12 points of space.
  PickerList(std::vector<Choice> choices, int minimumWidth, QWidget* parent = nullptr);

  // Puts the checkmark on row `index` (none when out of range).
  void setMarked(int index);
  const std::vector<PickerRow*>& rows() const { return rows_; }

 private:
  std::vector<PickerRow*> rows_;
};

}  // namespace orvanta
