#pragma once
// A one-page PDF of plain text and frames, written by hand: the fonts are two
// of the standard fonts every PDF reader and printer has (Helvetica and
// Helvetica-Bold, so nothing is embedded), their text in WinAnsiEncoding. Small
// and dependency-free, so the headless program makes the same file as the
// desktop without any graphics library.

#include <string>
#include <string_view>
#include <vector>

namespace marrowfen::pdf {

enum class Font { regular, bold };  // Helvetica, Helvetica-Bold

// Lengths are points (1/72 inch), from the page's bottom left corner.
struct Text {
  double x = 0;      // where the baseline begins
  double y = 0;
  double size = 12;  // font size
  Font font = Font::regular;
  std::string text;  // UTF-8; characters WinAnsiEncoding lacks are written as '?'
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  double line_width = 1;
};

struct OnePage {
  double width = 288;   // 4 x 6 inches unless set
  double height = 432;
  std::vector<Frame> frames;
  std::vector<Text> texts;
  std::string title;     // the document's title, UTF-8, any characters
  std::string producer;  // the program that made it
};

// The whole file: PDF 1.4, seven objects, a cross-reference table whose
// offsets are exact. The same page gives the same bytes.
std::string write_one_page(const OnePage& page);

// `utf8` in WinAnsiEncoding (Windows-1252): ASCII and Latin-1 as they are,
// the typographic characters of 0x80-0x9F at their places, control
// characters, bytes that are no UTF-8 and every other character as '?'.
std::string win_ansi(std::string_view utf8);

// How wide `utf8` is at most, in points, set in `font` at `size`: generous
// estimates per kind of character, never the real metrics, which are enough
// to keep a line inside a page.
double width_bound(std::string_view utf8, Font font, double size);

// `utf8` broken at blanks into lines no wider than `width` (width_bound) at
// `size`; a word wider than a line of its own is broken where it must be.
std::vector<std::string> wrap(std::string_view utf8, Font font, double size, double width);

}  // namespace marrowfen::pdf
