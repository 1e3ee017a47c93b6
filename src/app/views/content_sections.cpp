// The sections and sheets of the main window that live in files of their own. Each line names
// the maker of one of them; an empty maker leaves its place empty (sections) or shows nothing
// (sheets) until that piece exists.
#include "app/views/content_view.h"

namespace orvanta {

ContentView::Sections ContentView::Sections::app() {
  Sections sections;
  sections.connectionPanel = {};
  sections.virtualDevicesSection = {};
  sections.developerSection = {};
  sections.cameraList = {};
  sections.effectSheet = {};
  sections.cameraGuide = {};
  sections.passwordPrompt = {};
  return sections;
}

}  // namespace orvanta
