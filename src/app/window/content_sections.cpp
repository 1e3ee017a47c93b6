// The sections and sheets of the main window that live in files of their own. Each line names
// the maker of one of them; an empty maker leaves its place empty (sections) or shows nothing
// (sheets) until that piece exists.
#include "app/effect_sheet/effect_settings_sheet.h"
#include "app/panels/camera_list.h"
#include "app/panels/connection_panel.h"
#include "app/panels/developer_section.h"
#include "app/panels/virtual_devices_section.h"
#include "app/sheets/camera_activation_guide.h"
#include "app/sheets/password_prompt.h"
#include "app/views/content_view.h"

namespace orvanta {
namespace {

// Each refreshes with the rest of the window.
class EffectSheetSection : public MacEffectSettingsSheet, public Section {
 public:
  using MacEffectSettingsSheet::MacEffectSettingsSheet;
  void refresh() override { MacEffectSettingsSheet::refresh(); }
};

class ConnectionPanelSection : public ConnectionPanel, public Section {
 public:
  using ConnectionPanel::ConnectionPanel;
  void refresh() override { ConnectionPanel::refresh(); }
};

class CameraListSection : public CameraList, public Section {
 public:
  using CameraList::CameraList;
  void refresh() override { CameraList::refresh(); }
};

class VirtualDevicesSectionSection : public VirtualDevicesSection, public Section {
 public:
  using VirtualDevicesSection::VirtualDevicesSection;
  void refresh() override { VirtualDevicesSection::refresh(); }
};

class DeveloperSectionSection : public DeveloperSection, public Section {
 public:
  using DeveloperSection::DeveloperSection;
  void refresh() override { DeveloperSection::refresh(); }
};

}  // namespace

ContentView::Sections ContentView::Sections::app() {
  Sections sections;
  sections.connectionPanel = [](ContentView& view) -> QWidget* {
    return new ConnectionPanelSection(view.model(), view);
  };
  sections.virtualDevicesSection = [](ContentView& view) -> QWidget* {
    const std::shared_ptr<AppModel>& model = view.model();
    return new VirtualDevicesSectionSection(
        {model, model->driverCheck(), model->extensionSettings(), view.dispatcher()}, view);
  };
  sections.developerSection = [](ContentView& view) -> QWidget* {
    return new DeveloperSectionSection(view.model(), view.model()->extensionSettings());
  };
  sections.cameraList = [](ContentView& view) -> QWidget* {
    return new CameraListSection(view.model(), view);
  };
  sections.effectSheet = [](ContentView& view, EffectKind kind) -> QWidget* {
    return new EffectSheetSection(view.model(), kind);
  };
  sections.cameraGuide = [](ContentView& view) -> QDialog* {
    return new CameraActivationGuideView(view.model()->virtualCamera(),
                                         view.model()->extensionSettings());
  };
  sections.passwordPrompt = [](ContentView& view) -> QDialog* {
    return new MacPasswordPrompt(view.model());
  };
  return sections;
}

}  // namespace orvanta
