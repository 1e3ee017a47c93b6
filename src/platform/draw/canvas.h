// Drawing on a picture: flat shapes, arcs and one line of text on a 32-bit BGRA pixel buffer.
//
// Coordinates are pixels with the origin at the picture's bottom-left corner and y pointing up,
// as the system's drawing code is written; the canvas turns them into the buffer's top-down rows
// once. Colours are red, green, blue and alpha from 0 to 1; shapes are antialiased and blended
// over what is already there; the buffer's fourth byte is written as opaque. Strokes end flat
// at their end points (no cap beyond them). Text is set in DejaVu Sans Bold at 72 dots per inch,
// so a font size is a height in pixels.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/media/core_media.h"

namespace orvanta::draw {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Canvas {
 public:
  // A canvas over `buffer`'s pixels, which must stay mapped while the canvas lives; nothing
  // when the buffer is not writable.
  static std::unique_ptr<Canvas> make(media::PixelBuffer& buffer);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int width() const;
  int height() const;

  // Changes the coordinates of everything drawn afterwards (as the drawing code's transforms
  // do: the new origin and axes are given in the current coordinates).
  void translate(double dx, double dy);
  void scale(double sx, double sy);

  void fillRect(const Rect& rect, const Color& color);
  void fillEllipse(const Rect& bounds, const Color& color);
  void fillRoundedRect(const Rect& rect, double cornerRadius, const Color& color);
  // An arc of a circle, stroked: angles in radians from the positive x axis, counter-clockwise
  // (towards positive y) from `startAngle` to `endAngle` unless `clockwise`.
  void strokeArc(double centerX, double centerY, double radius, double startAngle, double endAngle,
                 bool clockwise, double lineWidth, const Color& color);

  // The typographic width of `text` as one line in the canvas's font at `fontSize`; nothing
  // when no line can be set (no font machinery in this process).
  std::optional<double> textWidth(std::string_view text, double fontSize) const;
  // Draws `text` as one line with its baseline starting at (x, y); the current transform
  // applies to the glyphs too (a mirrored canvas mirrors the text). False when no line can be
  // set.
  bool drawText(std::string_view text, double fontSize, double x, double y, const Color& color);

 private:
  struct Impl;
  explicit Canvas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::draw
