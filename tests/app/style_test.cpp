// The window's look table: every symbol the sections name resolves to a drawing without any
// icon theme, the theme's icon is taken where the theme has one, colours follow the palette and
// text styles keep their sizes apart.
#include "app/views/style.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

// Every symbol the window's sections, sheets and the effect tables name.
const std::vector<std::string> kUsedSymbols = {
    "video.fill",
    "video.slash",
    "mic.fill",
    "mic.slash.fill",
    "checkmark",
    "checkmark.circle.fill",
    "aspectratio",
    "waveform",
    "waveform.badge.plus",
    "waveform.badge.minus",
    "sparkles",
    "camera.on.rectangle",
    "arrow.left.arrow.right",
    "arrow.triangle.2.circlepath.camera",
    "camera.filters",
    "music.mic",
    "theatermasks.fill",
};

// Tallies for one rendered pixmap, which the tests check against thresholds. total is width times
// height. offColour counts only pixels already counted as opaque, so the two counts never disagree
// about which pixels were drawn.
struct Coverage {
  int opaque = 0;     // pixels drawn (alpha above one half)
  int offColour = 0;  // drawn pixels not in the asked colour
  int total = 0;
};

// Converts to the non-premultiplied ARGB32 format first, so the channels compared below are the
// colour itself whatever format the pixmap was stored in; a premultiplied, partly transparent edge
// pixel would otherwise read darker than the asked colour.
Coverage coverage(const QPixmap& pixmap, QRgb colour) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  Coverage c;
  c.total = image.width() * image.height();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = image.pixel(x, y);
      // Pixels at alpha 128 or below count neither as drawn nor as off-colour, so soft edges never
      // decide a result.
      if (qAlpha(px) <= 128) continue;
      ++c.opaque;
      // Each channel may differ by at most 2. Against red 255, a pixel with red 253 still matches
      // and one with red 252 counts as off-colour.
      if (std::abs(qRed(px) - qRed(colour)) > 2 || std::abs(qGreen(px) - qGreen(colour)) > 2 ||
          std::abs(qBlue(px) - qBlue(colour)) > 2) {
        ++c.offColour;
      }
    }
  }
  return c;
}

// QIcon's theme name, fallback theme name and both search path lists are process-wide, so SetUp
// saves all four and TearDown restores them; without this, a theme chosen by one test would still
// be in force in the next.
class StyleTest : public testing::Test {
 protected:
  void SetUp() override {
    savedPaths_ = QIcon::themeSearchPaths();
    savedFallbackPaths_ = QIcon::fallbackSearchPaths();
    savedTheme_ = QIcon::themeName();
    savedFallbackTheme_ = QIcon::fallbackThemeName();
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(savedPaths_);
    QIcon::setFallbackSearchPaths(savedFallbackPaths_);
    QIcon::setFallbackThemeName(savedFallbackTheme_);
    // As in the two helpers below, the theme name is set after the paths it is looked up in.
    QIcon::setThemeName(savedTheme_);
  }

  // No icon theme anywhere: only what the app brings.
  void useNoTheme() {
    // Both theme lookups are pointed at the temporary folder, which holds no theme until
    // useTestTheme writes one, under a name no folder there provides. Clearing the fallback paths
    // keeps loose icons out as well, so only the app's own drawings remain.
    QIcon::setThemeSearchPaths({QString::fromStdString(themes_.path().string())});
    QIcon::setFallbackSearchPaths({});
    QIcon::setFallbackThemeName(QStringLiteral("none"));
    QIcon::setThemeName(QStringLiteral("none"));
  }

  // A theme "Test" with one fully opaque 24-pixel square per icon name.
  void useTestTheme(const std::vector<std::string>& iconNames) {
    // Writes a minimal icon theme: index.theme declares one fixed 24x24 directory, and each name
    // gets a solid black PNG there. Every pixel of such an icon is opaque, which is how the tests
    // recognise a theme icon (opaque equals total) against a bundled drawing that leaves some
    // pixels transparent; the tests also expect it recoloured to the asked colour.
    const auto dir = themes_.path() / "Test";
    std::filesystem::create_directories(dir / "24x24" / "status");
    std::ofstream(dir / "index.theme") << "[Icon Theme]\nName=Test\nDirectories=24x24/status\n\n"
                                          "[24x24/status]\nSize=24\nType=Fixed\n";
    for (const auto& name : iconNames) {
      QImage square(24, 24, QImage::Format_ARGB32);
      square.fill(Qt::black);
      // ASSERT_TRUE in a void helper returns only from this helper; the calling test goes on,
      // already marked failed.
      ASSERT_TRUE(square.save(
          QString::fromStdString((dir / "24x24" / "status" / (name + ".png")).string())));
    }
    // The theme is switched only after all of its files exist on disk.
    QIcon::setThemeSearchPaths({QString::fromStdString(themes_.path().string())});
    QIcon::setFallbackSearchPaths({});
    QIcon::setFallbackThemeName(QStringLiteral("none"));
    QIcon::setThemeName(QStringLiteral("Test"));
  }

  // Root of the only theme search path for both helpers; the Test theme is a subfolder of it.
  test::TempDir themes_;
  QStringList savedPaths_, savedFallbackPaths_;
  QString savedTheme_, savedFallbackTheme_;
};

TEST_F(StyleTest, EverySymbolTheWindowUsesIsDrawnWithoutAnIconTheme) {
  useNoTheme();
  const QRgb red = qRgb(255, 59, 48);
  // The raw bytes of each picture go into a set. If two symbols produced byte-identical pictures,
  // the set would end up smaller than kUsedSymbols and the size check after the loop would fail.
  std::set<QByteArray> drawings;
  for (const auto& name : kUsedSymbols) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(style::symbolIcon(name).isNull());
    const QPixmap pixmap = style::symbolPixmap(name, 24, QColor(red));
    ASSERT_EQ(pixmap.size(), QSize(24, 24));
    const Coverage c = coverage(pixmap, red);
    // With 24x24 = 576 pixels, more than 576/20 = 28 and fewer than 576*9/10 = 518 pixels must be
    // opaque.
    EXPECT_GT(c.opaque, c.total / 20) << "a drawing, not an empty square";
    EXPECT_LT(c.opaque, c.total * 9 / 10) << "a drawing, not a filled square";
    EXPECT_EQ(c.offColour, 0) << "drawn in the asked colour";
    const QImage image = pixmap.toImage();
    drawings.insert(
        QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(drawings.size(), kUsedSymbols.size()) << "each symbol has a drawing of its own";

  // The style's own table must name exactly the symbols listed above. The set comparison therefore
  // also catches a table entry that none of the sections uses.
  std::set<std::string> tabled;
  for (const auto& symbol : style::symbols()) tabled.insert(std::string(symbol.name));
  EXPECT_EQ(tabled, std::set<std::string>(kUsedSymbols.begin(), kUsedSymbols.end()));
}

TEST_F(StyleTest, SymbolsComeFromTheDesktopsThemeWhereItHasThem) {
  // The symbolic variant of one icon, only the plain name of another, nothing for the rest.
  useTestTheme({"audio-input-microphone-symbolic", "camera-video"});
  const QRgb green = qRgb(52, 199, 89);
  struct Case {
    std::string symbol;
    bool fromTheme;
  };
  // mic.fill is expected to take the symbolic microphone icon, and video.fill the plain
  // camera-video name, so a plain name serves when there is no symbolic variant. checkmark and
  // waveform.badge.plus have no file in the theme and fall back to the bundled drawings.
  for (const Case& c : {Case{"mic.fill", true}, Case{"video.fill", true}, Case{"checkmark", false},
                        Case{"waveform.badge.plus", false}}) {
    SCOPED_TRACE(c.symbol);
    const Coverage drawn = coverage(style::symbolPixmap(c.symbol, 24, QColor(green)), green);
    EXPECT_EQ(drawn.offColour, 0);
    if (c.fromTheme) {
      // The theme's icon is the solid square, so every pixel is opaque. A bundled drawing always
      // leaves some pixels transparent, which tells the two sources apart.
      EXPECT_EQ(drawn.opaque, drawn.total) << "the theme's square";
    } else {
      EXPECT_GT(drawn.opaque, 0);
      EXPECT_LT(drawn.opaque, drawn.total) << "the bundled drawing";
    }
  }
}

// The window draws its symbols whenever a control is repainted: each picture is drawn once and
// handed out again, and drawn anew only for another symbol, size, colour, density or theme.
TEST_F(StyleTest, ASymbolIsDrawnOnceAndAgainOnlyForAnotherThemeOrLook) {
  useNoTheme();
  const QRgb red = qRgb(255, 59, 48);
  // Equal cacheKey values mean the same pixmap data: a second call with the same arguments must
  // hand back the picture drawn before rather than drawing a new one.
  const QPixmap first = style::symbolPixmap("mic.fill", 24, QColor(red));
  EXPECT_EQ(style::symbolPixmap("mic.fill", 24, QColor(red)).cacheKey(), first.cacheKey())
      << "the same picture again";
  struct Other {
    const char* what;
    QPixmap picture;
  };
  // Each entry differs from the first call in one input only, and each must give a different
  // picture.
  for (const Other& other : {
           Other{"symbol", style::symbolPixmap("mic.slash.fill", 24, QColor(red))},
           Other{"size", style::symbolPixmap("mic.fill", 18, QColor(red))},
           Other{"colour", style::symbolPixmap("mic.fill", 24, QColor(Qt::blue))},
           Other{"density", style::symbolPixmap("mic.fill", 24, QColor(red), 2.0)},
       }) {
    EXPECT_NE(other.picture.cacheKey(), first.cacheKey()) << other.what;
  }
  const Coverage bundled = coverage(first, red);
  EXPECT_LT(bundled.opaque, bundled.total) << "the bundled drawing";
  // A theme that has the symbol: its icon from now on, not the picture drawn before.
  useTestTheme({"audio-input-microphone-symbolic"});
  const Coverage themed = coverage(style::symbolPixmap("mic.fill", 24, QColor(red)), red);
  EXPECT_EQ(themed.opaque, themed.total) << "the theme's square";
}

TEST_F(StyleTest, UnknownSymbolsAndSharpPixmapsOnDenseScreens) {
  useNoTheme();
  // An unknown name gives a null icon and a null pixmap rather than a placeholder picture.
  EXPECT_TRUE(style::symbolIcon("no.such.symbol").isNull());
  EXPECT_TRUE(style::symbolPixmap("no.such.symbol", 18, Qt::black).isNull());
  // At ratio 2.0, the 18-unit request is drawn on 36x36 device pixels and tagged with that ratio,
  // so it lays out as 18x18 but uses every pixel of a dense screen.
  const QPixmap dense = style::symbolPixmap("mic.fill", 18, Qt::black, 2.0);
  EXPECT_EQ(dense.size(), QSize(36, 36));
  EXPECT_DOUBLE_EQ(dense.devicePixelRatio(), 2.0);
  EXPECT_EQ(dense.deviceIndependentSize(), QSizeF(18, 18));
}

TEST(Style, HierarchicalColoursFollowThePalette) {
  QPalette palette;
  palette.setColor(QPalette::WindowText, QColor(230, 232, 235));  // a dark desktop's text
  palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
  using style::Colour;
  // Starting above 1.0 lets primary pass the "fainter" check whatever its alpha is, up to 1.
  double lastAlpha = 1.1;
  for (Colour c : {Colour::primary, Colour::secondary, Colour::tertiary, Colour::quaternary}) {
    const QColor colour = style::colour(c, palette);
    // rgb() drops the alpha, so all four levels keep the palette's WindowText colour and differ
    // only in opacity.
    EXPECT_EQ(colour.rgb(), qRgb(230, 232, 235));
    EXPECT_LT(colour.alphaF(), lastAlpha) << "each level fainter than the one before";
    EXPECT_GT(colour.alphaF(), 0.0);
    lastAlpha = colour.alphaF();
  }
  EXPECT_EQ(style::colour(Colour::tint, palette).rgb(), qRgb(10, 132, 255));
  // The third argument multiplies the level's own alpha: secondary at 0.3 has 0.3 times
  // secondary's alpha, within 0.01.
  EXPECT_NEAR(style::colour(Colour::secondary, palette, 0.3).alphaF(),
              style::colour(Colour::secondary, palette).alphaF() * 0.3, 0.01);
  // A fixed colour such as red takes the given opacity directly as its alpha, and white stays pure
  // white whatever palette is passed.
  EXPECT_NEAR(style::colour(Colour::red, palette, 0.9).alphaF(), 0.9, 0.01);
  EXPECT_EQ(style::colour(Colour::white, palette, 0.85).rgb(), qRgb(255, 255, 255));
}

TEST(Style, TextStylesKeepTheirSizesAndWeights) {
  using style::TextStyle;
  using style::Weight;
  // The sizes are ordered title3 > body > footnote, while caption2 shares caption's size.
  EXPECT_GT(style::font(TextStyle::title3).pixelSize(), style::font(TextStyle::body).pixelSize());
  EXPECT_GT(style::font(TextStyle::body).pixelSize(), style::font(TextStyle::footnote).pixelSize());
  EXPECT_EQ(style::font(TextStyle::caption2).pixelSize(),
            style::font(TextStyle::caption).pixelSize());
  // The weight argument is a minimum: medium lifts caption to Medium but cannot lower headline's
  // own Bold.
  EXPECT_EQ(style::font(TextStyle::caption, Weight::medium).weight(), QFont::Medium);
  EXPECT_EQ(style::font(TextStyle::headline).weight(), QFont::Bold);
  EXPECT_EQ(style::font(TextStyle::headline, Weight::medium).weight(), QFont::Bold)
      << "a style's own weight is the least it gets";
  // systemFont takes its size in pixels, unchanged.
  EXPECT_EQ(style::systemFont(22, Weight::medium).pixelSize(), 22);
}

}  // namespace
}  // namespace orvanta
