// One diagnostic line per interval for something the phone can repeat at will, so that a
// misbehaving phone cannot fill the log: the first event after a quiet interval is written at
// once, later ones within the interval are only counted, and the next line written says how
// many events it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/dispatch.h"

namespace orvanta {

class LineThrottle {
 public:
  explicit LineThrottle(dispatch::Duration interval) : interval_(interval) {}

  // Counts one event at `now`. When its line may be written: the number of events the line
  // stands for (this one and those held back since the last line); otherwise nothing.
  std::optional<std::uint64_t> admit(dispatch::Duration now) {
    ++held_;
    if (lastLine_ && now - *lastLine_ < interval_) return std::nullopt;
    lastLine_ = now;
    return std::exchange(held_, 0);
  }

 private:
  dispatch::Duration interval_;
  std::optional<dispatch::Duration> lastLine_;
  std::uint64_t held_ = 0;
};

}  // namespace orvanta
