// What a phone's name costs the main thread to lay out and draw, as the window's connection row
// shows it: the connected title (shortened in the middle), a found phone's button and a camera
// row of the camera picker, in one row of a 980-pixel window on the offscreen platform. One
// round sets the three texts, lays the row out and draws it, as a redraw of the window does.
//
// Each name is measured as the window shows it (bounded, displayText) and as it was shown before
// names were bounded (the whole text). An ordinary name, one letter followed by 100,000 combining
// accents (U+0301, 200 KB) and 200,000 letters: the names of a hostile phone within the link's
// 256 KiB limit for its state; and a name that keeps every mark the bound allows. Times are wall
// time per round, the median of the rounds run (one or three for the slow ones). Printed, never
// enforced.
//
//   bench_name_layout [--rounds N]
#include <fmt/format.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/panels/camera_list.h"
#include "app/panels/view_parts.h"
#include "support/bounded_text.h"
#include "test_support/repeated_text.h"

using namespace orvanta;

namespace {

using test::repeated;

// One round: a fresh row with the name in its three places, laid out and drawn. Seconds.
double round(const QString& name) {
  const auto start = std::chrono::steady_clock::now();
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  auto* title = new EllipsisLabel(Qt::ElideMiddle, &row);
  title->setMaxPreferredWidth(280);
  title->setFullText(name);
  auto* button = new EllipsisButton(&row);
  button->setMaxPreferredWidth(180);
  button->setFullText(name);
  auto* camera = new RowButton(name);
  layout->addWidget(title);
  layout->addWidget(button);
  layout->addWidget(camera);
  row.resize(980, 40);
  layout->activate();
  QImage picture(row.size(), QImage::Format_ARGB32_Premultiplied);
  row.render(&picture);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  struct Name {
    const char* what;
    std::string text;
  };
  const Name names[] = {
      {"ordinary (\"Alice's Phone\")", "Alice's Phone"},
      {"1 letter + 100,000 accents", "e" + repeated("\u0301", 100'000)},
      {"200,000 letters", std::string(200'000, 'W')},
      // As many marks as the bound keeps on every character it keeps: the dearest bounded name.
      {"11,111 letters + 8 accents each", repeated("e" + repeated("\u0301", 8), 11'111)},
  };
  round(QStringLiteral("warm-up"));
  fmt::print("{:<30} {:>14} {:>14}\n", "name", "bounded ms", "unbounded ms");
  for (const Name& name : names) {
    const QString shown = displayText(name.text);
    const QString whole = QString::fromUtf8(name.text.data(), qsizetype(name.text.size()));
    std::vector<double> bounded;
    for (int i = 0; i < rounds; ++i) bounded.push_back(round(shown));
    // The whole text of a hostile name takes up to seconds a round: fewer rounds then.
    std::vector<double> unbounded;
    const double first = round(whole);
    unbounded.push_back(first);
    const int more = first > 1.0 ? 0 : first > 0.1 ? 2 : rounds - 1;
    for (int i = 0; i < more; ++i) unbounded.push_back(round(whole));
    fmt::print("{:<30} {:>14.3f} {:>14.3f}\n", name.what, median(bounded) * 1e3,
               median(unbounded) * 1e3);
  }
  return 0;
}
