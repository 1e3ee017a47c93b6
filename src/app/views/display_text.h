// Text that comes from the phone or the network (phone and camera names, failure messages) as
// the window shows it: bounded, one line, plain.
#pragma once

#include <QString>
#include <string_view>

namespace orvanta {

// UTF-8 (invalid bytes repaired) as one line of plain text for the window: at most
// kShownTextCharacters characters with a few marks each (support/bounded_text.h), so that
// laying it out costs what an ordinary name costs; line breaks, tabs and other control
// characters become blanks; the explicit direction embeddings, overrides and isolates are
// dropped, so a name cannot reverse or reorder the text around it. Widgets still show it as plain
// text (never markup) and shorten it to the room they have.
QString displayText(std::string_view utf8);

}  // namespace orvanta
