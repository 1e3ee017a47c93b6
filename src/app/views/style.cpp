#include "app/views/style.h"

#include <QApplication>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>

namespace orvanta::style {

namespace {

// Sizes of the text styles in the window's pixels, from the desktop conventions the layout was
// drawn with; caption and caption2 differ in use, not in size.
struct TextStyleRow {
  TextStyle style;
  int pixels;
  Weight weight;  // the style's own weight; a heavier one asked for wins
};

constexpr std::array<TextStyleRow, 8> kTextStyles{{
    {TextStyle::title3, 15, Weight::regular},
    {TextStyle::headline, 13, Weight::bold},
    {TextStyle::subheadline, 11, Weight::regular},
    {TextStyle::body, 13, Weight::regular},
    {TextStyle::callout, 12, Weight::regular},
    {TextStyle::footnote, 10, Weight::regular},
    {TextStyle::caption, 10, Weight::regular},
    {TextStyle::caption2, 10, Weight::regular},
}};

constexpr int kSmallSystemPixels = 11;

struct ColourRow {
  Colour which;
  // A palette role graded by opacity (usesPalette), or a fixed colour.
  QPalette::ColorRole role;
  double opacity;
  QRgb fixed;
  bool usesPalette;
};

constexpr std::array<ColourRow, 10> kColours{{
    {Colour::primary, QPalette::WindowText, 1.0, 0, true},
    {Colour::secondary, QPalette::WindowText, 0.55, 0, true},
    {Colour::tertiary, QPalette::WindowText, 0.3, 0, true},
    {Colour::quaternary, QPalette::WindowText, 0.12, 0, true},
    {Colour::tint, QPalette::Highlight, 1.0, 0, true},
    {Colour::red, QPalette::NoRole, 1.0, 0xFFFF3B30, false},
    {Colour::green, QPalette::NoRole, 1.0, 0xFF34C759, false},
    {Colour::orange, QPalette::NoRole, 1.0, 0xFFFF9500, false},
    {Colour::white, QPalette::NoRole, 1.0, 0xFFFFFFFF, false},
    {Colour::black, QPalette::NoRole, 1.0, 0xFF000000, false},
}};

constexpr std::array<Symbol, 17> kSymbols{{
    {"video.fill", "camera-video"},
    {"video.slash", "camera-disabled"},
    {"mic.fill", "audio-input-microphone"},
    {"mic.slash.fill", "microphone-sensitivity-muted"},
    {"checkmark", "object-select"},
    {"checkmark.circle.fill", "emblem-ok"},
    {"aspectratio", "zoom-fit-best"},
    {"waveform", "audio-volume-high"},
    {"waveform.badge.plus", ""},
    {"waveform.badge.minus", ""},
    {"sparkles", "starred"},
    {"camera.on.rectangle", "camera-web"},
    {"arrow.left.arrow.right", "object-flip-horizontal"},
    {"arrow.triangle.2.circlepath.camera", "camera-switch"},
    {"camera.filters", ""},
    {"music.mic", ""},
    {"theatermasks.fill", "avatar-default"},
}};

QFont::Weight qtWeight(Weight weight) {
  switch (weight) {
    case Weight::regular:
      return QFont::Normal;
    case Weight::medium:
      return QFont::Medium;
    case Weight::semibold:
      return QFont::DemiBold;
    case Weight::bold:
      return QFont::Bold;
  }
  return QFont::Normal;
}

const Symbol* findSymbol(std::string_view name) {
  for (const auto& symbol : kSymbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The symbol drawn anew (symbolPixmap keeps what it gives).
QPixmap drawSymbol(std::string_view name, int pixels, const QColor& colour, qreal devicePixelRatio);

constexpr std::size_t kMostSymbolPictures = 512;

// Which icon theme symbolIcon looks in: its name, its fallback and where they are searched.
QString themeInEffect() {
  const QChar line = QLatin1Char('\n');
  return QIcon::themeName() + line + QIcon::fallbackThemeName() + line +
         QIcon::themeSearchPaths().join(QLatin1Char(':')) + line +
         QIcon::fallbackSearchPaths().join(QLatin1Char(':'));
}

}  // namespace

QFont systemFont(int pixels, Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setWeight(qtWeight(weight));
  return font;
}

QFont font(TextStyle style, Weight weight) {
  for (const auto& row : kTextStyles) {
    if (row.style == style) return systemFont(row.pixels, std::max(row.weight, weight));
  }
  return systemFont(13, weight);
}

QFont smallSystemFont() { return systemFont(kSmallSystemPixels); }

QColor colour(Colour which, const QPalette& palette, double opacity) {
  for (const auto& row : kColours) {
    if (row.which != which) continue;
    QColor c =
        row.usesPalette ? palette.color(QPalette::Active, row.role) : QColor::fromRgba(row.fixed);
    c.setAlphaF(static_cast<float>(c.alphaF() * row.opacity * opacity));
    return c;
  }
  return {};
}

std::span<const Symbol> symbols() { return kSymbols; }

QIcon symbolIcon(std::string_view name) {
  const Symbol* symbol = findSymbol(name);
  if (symbol == nullptr) return {};
  if (!symbol->themeIcon.empty()) {
    // The symbolic variant is drawn in one colour, like the symbols; the theme falls back to
    // the plain icon by itself when it has no symbolic one.
    QIcon themed = QIcon::fromTheme(toQString(symbol->themeIcon) + QStringLiteral("-symbolic"));
    if (!themed.isNull()) return themed;
  }
  return QIcon(QStringLiteral(":/symbols/") + toQString(symbol->name) + QStringLiteral(".svg"));
}

QPixmap symbolPixmap(std::string_view name, int pixels, const QColor& colour,
                     qreal devicePixelRatio) {
  // A symbol is drawn by looking it up in the icon theme and rendering its drawing (an SVG
  // document parsed for the purpose): far dearer than the small picture it gives, and the window
  // draws the same few symbols in the same few colours whenever a control is repainted. Each
  // picture is drawn once and handed out again; the icon theme in effect is part of the key, so
  // another theme draws them anew. Pixmaps live on the GUI thread, as does this cache.
  struct Key {
    std::string name;
    int pixels;
    QRgba64 colour;
    qreal ratio;
    QString theme;
    bool operator<(const Key& other) const {
      return std::tie(name, pixels, colour, ratio, theme) <
             std::tie(other.name, other.pixels, other.colour, other.ratio, other.theme);
    }
  };
  static std::map<Key, QPixmap> drawn;
  Key key{std::string(name), pixels, colour.rgba64(), devicePixelRatio, themeInEffect()};
  if (const auto found = drawn.find(key); found != drawn.end()) return found->second;
  // Colours that come and go (a fade, say) could fill it without end: start again past a bound
  // no window reaches.
  if (drawn.size() >= kMostSymbolPictures) drawn.clear();
  return drawn[std::move(key)] = drawSymbol(name, pixels, colour, devicePixelRatio);
}

namespace {

QPixmap drawSymbol(std::string_view name, int pixels, const QColor& colour,
                   qreal devicePixelRatio) {
  const QIcon icon = symbolIcon(name);
  if (icon.isNull() || pixels <= 0) return {};
  const int device = qRound(pixels * devicePixelRatio);
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    icon.paint(&painter, QRect(0, 0, device, device));
    // Keep the drawing's shape, take the colour: a silhouette, as symbols are shown.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

}  // namespace

QRectF centredTextBox(const QFont& font, const QRectF& box, const QString& text) {
  if (text.isEmpty()) return box;
  // The line as Qt lays it out, with the ascent and descent of every font it takes glyphs from.
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (!line.isValid()) {
    layout.endLayout();
    return box;
  }
  line.setLeadingIncluded(false);
  layout.endLayout();
  const QFontMetricsF own(font);
  // Qt's centring puts the baseline (line ascent - line descent) / 2 below the middle; the
  // font's own puts it (ascent - descent) / 2 below.
  const qreal shift = ((own.ascent() - own.descent()) - (line.ascent() - line.descent())) / 2.0;
  return box.translated(0, shift);
}

void TextCentringStyle::drawItemText(QPainter* painter, const QRect& rect, int flags,
                                     const QPalette& palette, bool enabled, const QString& text,
                                     QPalette::ColorRole textRole) const {
  QRect box = rect;
  // One line of text only: wrapped and multi-line texts keep Qt's placing.
  if ((flags & Qt::AlignVCenter) != 0 && (flags & Qt::TextWordWrap) == 0 &&
      !text.contains(QLatin1Char('\n'))) {
    box = centredTextBox(painter->font(), rect, text).toRect();
  }
  QProxyStyle::drawItemText(painter, box, flags, palette, enabled, text, textRole);
}

}  // namespace orvanta::style
