/*
 * Turns UTF-8 from the phone or network into one bounded line for display: it bounds the text,
 * then filters each UTF-16 unit.
 */
#include "app/views/display_text.h"

#include <string>

#include "support/bounded_text.h"

namespace orvanta {

namespace {

// The explicit direction formatting characters: embeddings, overrides, their end, isolates.
bool isDirectionControl(char16_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString displayText(std::string_view utf8) {
  // Bounding comes before decoding, so the loop below only walks the bounded text.
  const std::string bounded = boundedText(utf8);
  const QString text = QString::fromUtf8(bounded.data(), static_cast<qsizetype>(bounded.size()));
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (isDirectionControl(u)) continue;
    // These become a blank instead of vanishing, so "a\nb" shows as "a b".
    if (c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029) {
      out.append(QLatin1Char(' '));
      continue;
    }
    out.append(c);
  }
  return out;
}

}  // namespace orvanta
