// Text from outside (a phone's name, its cameras' names, a service's name) bounded before the
// window lays it out or a log line carries it.
//
// The toolkit lays a text out on the main thread, and the phone's sound reaches the microphone
// through that thread too. Laying out costs more than the text's length suggests: one letter
// followed by 100,000 combining accents is a single character on screen, yet measuring, eliding
// and drawing it held the main thread for seconds at every redraw, and the microphone went silent
// meanwhile. A name the phone chose is outside input like any other, so whatever shows or logs
// it takes at most a few hundred code points of it, each character with a handful of marks: no
// name then costs more to show than an ordinary long one.
//
// Plain C++ (no toolkit): the log writers use it as well as the window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {

// The most characters of an outside text that are shown or logged, and the most code points
// of them, so that a text of heavily marked characters stops sooner: laying out costs by the code
// point, and stacked marks cost more than letters.
inline constexpr std::size_t kShownTextCharacters = 200;
inline constexpr std::size_t kShownTextCodePoints = 2 * kShownTextCharacters;
// The most code points kept after the first of a character. Writing systems put up to four or
// five marks on a letter, the longest emoji sequences join ten code points to the first; more
// than that only stacks into a smear.
inline constexpr std::size_t kMarksPerCharacter = 10;

// `utf8` cut to at most `maxCharacters` characters and twice as many code points, each character
// a base with at most kMarksPerCharacter of the code points that continue it, ending in "…"
// (U+2026) when anything was left out. A character here is a code point with the combining marks
// (general categories Mn, Mc, Me), joiners and emoji modifiers that follow it; a code point after
// a zero-width joiner, and the second of a pair of regional indicators (a flag), belong to the
// character before them. So a cut never separates a letter from its accents, nor splits a flag or
// a joined emoji. Bytes that are not UTF-8 become U+FFFD, one per byte. A UTF-8 text within the
// bounds comes back unchanged.
std::string boundedText(std::string_view utf8, std::size_t maxCharacters = kShownTextCharacters);

// Whether a code point continues the character before it (the marks, joiners and modifiers
// above).
bool isCombiningMark(char32_t codePoint);

}  // namespace orvanta
