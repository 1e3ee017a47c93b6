// Measuring recorded test signals: pitch, level and where the signal is.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace orvanta::test {

// One channel of interleaved samples.
inline std::vector<float> channelOf(std::span<const float> interleaved, std::size_t channels,
                                    std::size_t channel) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = channel; i < interleaved.size(); i += channels)
    out.push_back(interleaved[i]);
  return out;
}

// The span from the first to the last sample louder than `threshold`, trimmed by `margin`
// samples at each end; empty when nothing is that loud.
inline std::span<const float> loudPart(std::span<const float> x, float threshold,
                                       std::size_t margin) {
  auto loud = [threshold](float v) { return std::fabs(v) > threshold; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  if (first == x.end()) return {};
  const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
  const std::size_t begin = std::size_t(first - x.begin()) + margin;
  const std::size_t end = std::size_t(last - x.begin());
  if (end <= begin + margin) return {};
  return x.subspan(begin, end - margin - begin);
}

// The silences in `x`: the runs of samples no louder than `threshold` that are longer than
// `shortest` samples; the longest, and all of them together, in samples.
struct QuietRuns {
  std::size_t longest = 0;
  std::size_t total = 0;
};
inline QuietRuns quietRuns(std::span<const float> x, float threshold, std::size_t shortest) {
  QuietRuns runs;
  std::size_t run = 0;
  auto end = [&] {
    if (run > shortest) {
      runs.longest = std::max(runs.longest, run);
      runs.total += run;
    }
    run = 0;
  };
  for (float v : x) {
    if (std::fabs(v) <= threshold) {
      ++run;
    } else {
      end();
    }
  }
  end();
  return runs;
}

// Pitch from rising zero crossings (interpolated between samples); 0 without two crossings.
inline double frequencyOf(std::span<const float> x, double rate) {
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2 || last <= first) return 0;
  return double(crossings - 1) / (last - first) * rate;
}

// The amplitude of a sine with the same power.
inline double sineAmplitudeOf(std::span<const float> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (float v : x) sum += double(v) * double(v);
  return std::sqrt(2 * sum / double(x.size()));
}

// The median, over windows of `window` samples, of a measure: one glitch (a gap, a lost block)
// spoils one window, not the result.
template <class Measure>
double medianOverWindows(std::span<const float> x, std::size_t window, Measure measure) {
  std::vector<double> values;
  for (std::size_t at = 0; at + window <= x.size(); at += window) {
    values.push_back(measure(x.subspan(at, window)));
  }
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// Least-squares fit of a sine at `frequency`: its amplitude and the largest deviation from it.
struct SineFit {
  double amplitude = 0;
  double maxResidual = 0;
};
inline SineFit fitSine(std::span<const float> x, double frequency, double rate) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double p = 2 * std::numbers::pi * frequency * double(i) / rate;
    const double s = std::sin(p), c = std::cos(p);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  if (det == 0) return {};
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  SineFit fit;
  fit.amplitude = std::hypot(a, b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double p = 2 * std::numbers::pi * frequency * double(i) / rate;
    fit.maxResidual =
        std::max(fit.maxResidual, std::fabs(x[i] - (a * std::sin(p) + b * std::cos(p))));
  }
  return fit;
}

}  // namespace orvanta::test
