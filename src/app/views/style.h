// The window's look in one place: the text styles, the hierarchical colours and the symbols the
// window's sections name, mapped to fonts, palette roles and icons.
//
// Sizes given in points are pixels of the window, like every other length of the layout, so the
// proportions hold at any screen density (Qt scales pixels for high-density screens itself).
// Symbols come from the desktop's icon theme (freedesktop names) when it has them, otherwise
// from simple drawings bundled with the app, so the window looks the same without a theme.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QRectF>
#include <span>
#include <string_view>

namespace orvanta::style {

enum class TextStyle { title3, headline, subheadline, body, callout, footnote, caption, caption2 };

enum class Weight { regular, medium, semibold, bold };

// The desktop's font at the style's size and the given weight.
QFont font(TextStyle style, Weight weight = Weight::regular);
// The desktop's font at `pixels` (the symbols' "system font at 18 pt").
QFont systemFont(int pixels, Weight weight = Weight::regular);
// The size of small print that stands on its own (the About credits).
QFont smallSystemFont();

// The hierarchical colours grade the palette's text colour by opacity, so they follow the
// desktop's light or dark palette; tint is the palette's highlight; the rest are fixed.
enum class Colour {
  primary,
  secondary,
  tertiary,
  quaternary,
  tint,
  red,
  green,
  orange,
  white,
  black,
};

// The colour in `palette`, its opacity multiplied by `opacity`.
QColor colour(Colour which, const QPalette& palette, double opacity = 1.0);

struct Symbol {
  std::string_view name;       // the name the sections use ("mic.fill")
  std::string_view themeIcon;  // the freedesktop icon standing in for it; empty: none fits
};

// Every symbol the window uses.
std::span<const Symbol> symbols();

// The symbol's icon: the theme's (its symbolic variant when there is one), else the bundled
// drawing. A null icon for a name the table does not know.
QIcon symbolIcon(std::string_view name);
// The symbol drawn in one colour in a square of `pixels` (device-independent), as the sections
// show symbols: a silhouette in the given colour, sharp at `devicePixelRatio`. A null pixmap for
// a name the table does not know.
QPixmap symbolPixmap(std::string_view name, int pixels, const QColor& colour,
                     qreal devicePixelRatio = 1.0);

// Where one line of `text` in `font` must be drawn, with vertical centring, to stand in the
// middle of `box` as text in the font's own script does. Qt centres the line box of all the
// fonts a line uses, so a fallback font with a tall line (Devanagari, for Hindi) pushes the text
// up; this box puts the baseline where the font's own ascent and descent centred in `box` put
// it. For text the font covers itself it is `box`.
QRectF centredTextBox(const QFont& font, const QRectF& box, const QString& text);

// The application's style with the texts it draws centred vertically as centredTextBox does:
// the titles of push buttons, the texts of labels.
class TextCentringStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                    bool enabled, const QString& text,
                    QPalette::ColorRole textRole = QPalette::NoRole) const override;
};

}  // namespace orvanta::style
