// The connection panel of the main window, one row: the connect/disconnect button (Ctrl+Return),
// the connected phone's name, the phones found on the local network, and a field for connecting
// to a typed address.
//
// Names from the network are shown as plain text and shortened: the connected title in the
// middle, each found phone's button at its end.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_model.h"
#include "app/panels/view_parts.h"
#include "app/views/content_view_state.h"

class QHBoxLayout;

namespace orvanta {

// Found phones in the order their buttons stand: by display name, comparing Unicode code points
// after canonical composition (no case folding, no locale rules). Pairs of device key and
// display name.
std::vector<std::pair<std::string, std::string>> orderedFoundPhones(const AppModel& model);

class ConnectionPanel : public QWidget {
 public:
  // The widest a found phone's button or the connected title asks to be.
  static constexpr int kMaxDeviceButtonWidth = 180;
  static constexpr int kMaxTitleWidth = 280;
  static constexpr int kAddressFieldWidth = 240;

  ConnectionPanel(std::shared_ptr<AppModel> model, ViewStateOwner& states,
                  QWidget* parent = nullptr);

  // Reads the model and the typed address again. Texts that depend on the language alone are set
  // when the panel is made: the window makes it anew for another language.
  void refresh();

  // Connects to the address typed into the field: trimmed, "host", "host:port" or "[v6]:port"
  // (the port defaults to the phone's); anything malformed reports "stream.status.invalid_ip"
  // through the link's status, like an empty field.
  void connectToManualAddress();

  QPushButton* connectButton() const { return connect_; }
  EllipsisLabel* connectedTitle() const { return title_; }
  QLabel* devicesLabel() const { return devicesLabel_; }
  // The found phones' buttons in order; each has its device key as its objectName.
  const std::vector<EllipsisButton*>& deviceButtons() const { return deviceButtons_; }
  QLineEdit* addressField() const { return address_; }
  QPushButton* connectAddressButton() const { return connectAddress_; }

 private:
  void rebuildDevices(const std::vector<std::pair<std::string, std::string>>& phones);

  std::shared_ptr<AppModel> model_;
  ViewStateOwner& states_;
  QPushButton* connect_ = nullptr;
  EllipsisLabel* title_ = nullptr;
  QLabel* devicesLabel_ = nullptr;
  QWidget* devices_ = nullptr;
  QHBoxLayout* devicesLayout_ = nullptr;
  std::vector<EllipsisButton*> deviceButtons_;
  std::vector<std::pair<std::string, std::string>> shownPhones_;
  QLineEdit* address_ = nullptr;
  QPushButton* connectAddress_ = nullptr;
};

}  // namespace orvanta
