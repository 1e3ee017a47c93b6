// The level waveform of the controls panel: thin vertical bars, symmetric about the centre line,
// scrolling from right to left over the last 2.5 seconds of the audio level. MacWaveform is the
// plain part (the sample history and the bars to fill); MacWaveformView is the widget that
// samples it 60 times a second while it is shown and paints the bars (MacWaveformBars), each
// time redrawing only the rows between its highest and lowest bars, where the picture moved.
//
// Times are seconds of the dispatcher's monotonic clock: the bars' slots are cut from that time
// line, so they move left continuously with it.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/views/faded_group.h"
#include "app/views/mac_waveform_bars.h"
#include "platform/dispatch.h"

class QPainter;

namespace orvanta {

class MacWaveform {
 public:
  struct Sample {
    double t;  // seconds
    float v;   // the shaped level, 0 to 1
  };

  // One bar: a rounded rectangle in the view's coordinates (y down).
  using Bar = MacWaveformBars::Bar;

  // How the bars are coloured: dim while muted, red while a source is active, else plain.
  enum class Tone { muted, recording, idle };

  static constexpr double windowSeconds = 2.5;
  static constexpr double barW = 1.5;
  static constexpr double gap = 2.0;
  // The sampling period.
  static constexpr double tickSeconds = 1.0 / 60.0;
  // The least half-height of a bar where samples exist.
  static constexpr double minimumAmplitude = 1.25;

  float level = 0;
  bool muted = false;
  bool recording = false;

  // Adds the current level, shaped, as a sample at `now`, and forgets samples older than the
  // window plus a second.
  void appendSample(double now);

  // The bars of a w x h view at `now`, newest first: one per slot of 3.5 points' worth of time
  // that holds samples (its peak), none when the view is too small or has fewer than two
  // samples.
  std::vector<Bar> draw(double w, double h, double now) const;

  Tone tone() const;
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  std::vector<Sample> samples_;  // oldest first
};

class MacWaveformView : public QWidget, public PaintsItsPart {
 public:
  // The most device rows one fill of a bar covers when the engine draws the bars (see
  // paintWithEngine).
  static constexpr int kRowsPerFill = 28;

  // Samples on `mainQueue` (the widget's thread) by `clock`, which must outlive the view.
  MacWaveformView(dispatch::QueuePtr mainQueue, const dispatch::Clock& clock,
                  QWidget* parent = nullptr);
  ~MacWaveformView() override;

  // The panel's inputs; none of them clears the history.
  void setLevel(float level);
  void setMuted(bool muted);
  void setRecording(bool recording);

  const MacWaveform& waveform() const { return waveform_; }

  QSize sizeHint() const override;
  void paintPart(QPainter& painter, const QRect& area) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Draws the bars with QPainter, for bars too wide for MacWaveformBars.
  void paintWithEngine(QPainter& painter, const std::vector<MacWaveform::Bar>& bars,
                       const QColor& fill);
  void startTicking();
  void stopTicking();
  // The rows `bars` cover, across the whole width; empty for no bars.
  QRect barsBand(const std::vector<MacWaveform::Bar>& bars) const;

  dispatch::QueuePtr mainQueue_;
  const dispatch::Clock& clock_;
  MacWaveform waveform_;
  MacWaveformBars bars_;
  QImage picture_;  // the bars, painted over transparency, then drawn over the background
  QRect lastBand_;  // the rows the bars covered at the last tick
  std::shared_ptr<dispatch::Timer> tick_;
};

}  // namespace orvanta
