// The sections and sheets of the main window that live in files of their own. Each line names
// the maker of one of them; an empty maker leaves its place empty (sections) or shows nothing
// (sheets) until that piece exists.
#include "app/sheets/effect_settings_sheet.h"
#include "app/views/content_view.h"

namespace orvanta {
namespace {

// The effect sheet refreshes with the rest of the window.
class EffectSheetSection : public MacEffectSettingsSheet, public Section {
 public:
  using MacEffectSettingsSheet::MacEffectSettingsSheet;
  void refresh() override { MacEffectSettingsSheet::refresh(); }
};

}  // namespace

ContentView::Sections ContentView::Sections::app() {
  Sections sections;
  sections.connectionPanel = {};
  sections.virtualDevicesSection = {};
  sections.developerSection = {};
  sections.cameraList = {};
  sections.effectSheet = [](ContentView& view, EffectKind kind) -> QWidget* {
    return new EffectSheetSection(view.model(), kind);
  };
  sections.cameraGuide = {};
  sections.passwordPrompt = {};
  return sections;
}

}  // namespace orvanta
