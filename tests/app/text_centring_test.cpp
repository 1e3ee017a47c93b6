// Texts stand in the middle of the controls that draw them in scripts whose letters come from a
// fallback font with a taller line than the window's own font: Devanagari (Hindi) sat high in
// buttons and switch labels. Measured from pictures of each control: the rows above the text's
// ink against the rows below it, in Hindi as in English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/panels/view_parts.h"
#include "app/ui_shots.h"
#include "app/views/style.h"

namespace orvanta {
namespace {

// Rows of the control above and below the ink of its text.
struct Margins {
  int top = 0;
  int bottom = 0;
};

// The rows where the control's picture with its text differs from the one without.
std::optional<Margins> textMargins(const QImage& with, const QImage& without) {
  int first = -1, last = -1;
  for (int y = 0; y < with.height(); ++y) {
    for (int x = 0; x < with.width(); ++x) {
      const QColor a = with.pixelColor(x, y), b = without.pixelColor(x, y);
      const int difference = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                             std::abs(a.blue() - b.blue());
      if (difference > 60) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  if (first < 0) return std::nullopt;
  return Margins{first, with.height() - 1 - last};
}

class TextCentringTest : public testing::Test {
 protected:
  void SetUp() override {
    if (QFontDatabase::families(QFontDatabase::Devanagari).isEmpty()) {
      GTEST_SKIP() << "no font for Devanagari on this machine";
    }
  }

  // How far above the middle (positive) the ink of `text` stands in `control`, at the size the
  // control wants for the taller of the two texts.
  template <class Control>
  int skew(Control* control, const std::function<void(Control*, const QString&)>& setText,
           const QString& text, const std::string& shot) {
    setText(control, text);
    control->setFixedSize(control->sizeHint().expandedTo(size_));
    QCoreApplication::processEvents();
    const QImage with = control->grab().toImage();
    if (!shot.empty()) test::saveUiShot(control, shot);
    setText(control, QString());
    QCoreApplication::processEvents();
    const QImage without = control->grab().toImage();
    setText(control, text);
    const std::optional<Margins> margins = textMargins(with, without);
    EXPECT_TRUE(margins) << "no text drawn";
    return margins ? margins->bottom - margins->top : 0;
  }

  template <class Control>
  Control* place(Control* control, const QString& tallest,
                 const std::function<void(Control*, const QString&)>& setText) {
    host = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(host.get());
    column->addWidget(control);
    setText(control, tallest);
    host->show();
    QCoreApplication::processEvents();
    size_ = control->sizeHint();
    return control;
  }

  std::unique_ptr<QWidget> host;
  QSize size_;
};

const QString kHindi = QString::fromUtf8("डेमो ऑडियो");  // "Demo Audio"
const QString kEnglish = QStringLiteral("Demo Audio");

// Hindi's ink stands within 2 pixels of where English's does; it stood 5 or 6 higher.
constexpr int kTolerance = 2;

TEST_F(TextCentringTest, SwitchLabelsStandInTheMiddleInHindiAsInEnglish) {
  const std::function<void(LabelledSwitch*, const QString&)> setText =
      [](LabelledSwitch* s, const QString& text) { s->setText(text); };
  for (const style::TextStyle textStyle : {style::TextStyle::body, style::TextStyle::footnote}) {
    auto* control = place(new LabelledSwitch(QString()), kHindi, setText);
    control->setFont(style::font(textStyle));
    const int english = skew(control, setText, kEnglish, "");
    const int hindi =
        skew(control, setText, kHindi, textStyle == style::TextStyle::body ? "switch-hindi" : "");
    EXPECT_NEAR(hindi, english, kTolerance) << "text style " << int(textStyle);
  }
}

TEST_F(TextCentringTest, ButtonTitlesAndLabelsStandInTheMiddleInHindiAsInEnglish) {
  // The app's style (installed by main) draws the titles of the push buttons and the texts of
  // the labels.
  style::TextCentringStyle appStyle;
  const std::function<void(QPushButton*, const QString&)> title =
      [](QPushButton* b, const QString& text) { b->setText(text); };
  for (const style::TextStyle textStyle : {style::TextStyle::body, style::TextStyle::footnote}) {
    auto* button = place(new QPushButton, kHindi, title);
    button->setStyle(&appStyle);
    button->setFont(style::font(textStyle));
    const int english = skew(button, title, kEnglish, "");
    const int hindi =
        skew(button, title, kHindi, textStyle == style::TextStyle::footnote ? "button-hindi" : "");
    EXPECT_NEAR(hindi, english, kTolerance) << "button, text style " << int(textStyle);
  }
  const std::function<void(QLabel*, const QString&)> text = [](QLabel* l, const QString& t) {
    l->setText(t);
  };
  auto* label = place(new QLabel, kHindi, text);
  label->setStyle(&appStyle);
  label->setFont(style::font(style::TextStyle::footnote));
  label->setMinimumHeight(label->sizeHint().height() + 8);
  EXPECT_NEAR(skew(label, text, kHindi, ""), skew(label, text, kEnglish, ""), kTolerance)
      << "label";
}

}  // namespace
}  // namespace orvanta
