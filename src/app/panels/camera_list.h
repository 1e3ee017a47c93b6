// The phone's cameras, as the camera picker of the controls panel shows them: grouped by
// position (front, then back), the selected one marked, and a button that switches between the
// phone's cameras. Choosing a camera or switching closes the picker at once; the mark moves when
// the phone's next state arrives (at once in demo mode).
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "app/views/content_view_state.h"

class QVBoxLayout;

namespace orvanta {

// A plain row that takes clicks over its whole rectangle: an optional leading symbol, a text on
// one line cut at the end when too long, and optionally a checkmark at the trailing end.
class RowButton : public QAbstractButton {
 public:
  RowButton(const QString& text, std::string symbol = {}, QWidget* parent = nullptr);

  void setMarked(bool marked);
  bool isMarked() const { return marked_; }
  // The text as it is painted at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect textRect() const;

  std::string symbol_;
  bool marked_ = false;
};

class CameraList : public QWidget {
 public:
  CameraList(std::shared_ptr<AppModel> model, ViewStateOwner& states, QWidget* parent = nullptr);

  // Reads the shown state again; rebuilds the rows when the cameras or the selection changed.
  void refresh();

  // The parts, for the window's tests: the text shown without a state (else null), the group
  // headings (null when the group is absent), the camera rows in order (each has the camera's
  // id as its objectName) and the switch-camera button.
  QLabel* noneText() const { return none_; }
  QLabel* frontHeading() const { return frontHeading_; }
  QLabel* backHeading() const { return backHeading_; }
  const std::vector<RowButton*>& rows() const { return rows_; }
  RowButton* switchButton() const { return switch_; }

 private:
  struct Shown {
    bool hasState = false;
    std::vector<CameraInfo> devices;
    std::string selected;
    bool operator==(const Shown&) const = default;
  };
  void rebuild(const Shown& shown);
  void addGroup(QVBoxLayout* layout, const Shown& shown, const char* position,
                const char* headingKey, QLabel*& heading);
  void closePicker();

  std::shared_ptr<AppModel> model_;
  ViewStateOwner& states_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> content_;
  std::optional<Shown> built_;
  QLabel* none_ = nullptr;
  QLabel* frontHeading_ = nullptr;
  QLabel* backHeading_ = nullptr;
  std::vector<RowButton*> rows_;
  RowButton* switch_ = nullptr;
};

}  // namespace orvanta
