/*
 * Turns a page of frames and texts into the bytes of a PDF file, held in one string. Text comes in
 * as UTF-8, passes through one decoder, and leaves either as Windows-1252 bytes in a literal
 * string (what is drawn) or as UTF-16 in hexadecimal (title and producer). write_one_page draws
 * the page into a stream first, because the object that holds it states its length, then lays out
 * the objects and notes their offsets. It breaks no lines: a caller that wants that runs wrap,
 * which measures as width_bound does, and places the lines itself.
 */
#include "platform/pdf/one_page_pdf.h"

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace marrowfen::pdf {

namespace {

// Above 0x10FFFF, so no decoded character can equal it.
constexpr char32_t NOT_A_CHARACTER = 0xFFFFFFFF;

// The next code point of `text` from `at`, moving `at` past it; a byte that
// does not begin a well-formed sequence is consumed alone and gives
// NOT_A_CHARACTER.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  int length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes. A smaller one is an overlong form and is
  // refused below, as C0 80, which would decode to 0.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 to FF cannot begin a sequence.
    ++at;
    return NOT_A_CHARACTER;
  }
  if (at + length > text.size()) {
    ++at;
    return NOT_A_CHARACTER;
  }
  for (int i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      // Only the lead is skipped, so the bytes after it are read afresh: E2 41 gives
      // NOT_A_CHARACTER and then 'A'.
      ++at;
      return NOT_A_CHARACTER;
    }
    // Six bits from each further byte: E2 82 AC goes from 0x2 over 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return NOT_A_CHARACTER;
  }
  at += length;
  return value;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string points;
  // Each call moves `at` by at least one byte, so the loop ends on malformed input too.
  for (std::size_t at = 0; at < utf8.size();) points.push_back(next_code_point(utf8, at));
  return points;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Windows-1252's characters of 0x80-0x9F; 0 where it has none.
constexpr char16_t WIN_ANSI_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char win_ansi_byte(char32_t c) {
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    // The index is the distance from 0x80: 0x2122 at index 25 gives 0x99. The test for 0 keeps
    // U+0000 from matching an empty place, which would give 0x81 instead of '?'.
    if (WIN_ANSI_HIGH[i] != 0 && WIN_ANSI_HIGH[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Thousandths of the font size that a character takes at most: Helvetica's
// widest of each kind, rounded up, and a full em for everything else.
double units(char32_t c) {
  if (c == ' ') return 280;
  if (c < 0x80) {
    const char a = static_cast<char>(c);
    switch (a) {
      case '.': case ',': case ':': case ';': case '\'': case '!': case '|':
      case 'i': case 'j': case 'l':
        return 280;
      case 'f': case 't': case 'r': case 'I': case '(': case ')': case '[': case ']': case '-': case '/':
        return 400;
      case 'm': case 'w':
        return 900;
      case 'M':
        return 880;
      case 'W': case '@':
        return 1020;
      case '%':
        return 900;
      default:
        break;
    }
    if (a >= 'a' && a <= 'z') return 620;
    if (a >= 'A' && a <= 'Z') return 780;
    if (a >= '0' && a <= '9') return 560;
    return 740;
  }
  return 1000;
}

double units_bound(std::u32string_view text, Font font) {
  double total = 0;
  for (char32_t c : text) total += units(c);
  return font == Font::bold ? total * 1.1 : total;
}

// A number as PDF writes it: plain decimal, at most two decimals, '.' whatever
// the locale.
std::string number(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string text(buffer, result.ptr);
  // Zeros are stripped only where there is a decimal point: 288.00 becomes 288 and 12.50 becomes
  // 12.5.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A tiny negative value ends up here: -0.001 is rounded to -0.00 and stripped to -0.
  if (text == "-0") text = "0";
  return text;
}

// A literal string of bytes: the delimiters escaped, anything but printable
// ASCII as an octal escape, so the file stays plain ASCII.
std::string literal(std::string_view bytes) {
  std::string out = "(";
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '(' || ch == ')' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x7F) {
      // Room for the backslash, three octal digits and the terminator: 0xE9 becomes \351. With all
      // three digits written, a digit that follows in the text is not read as part of the escape.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", b);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + ")";
}

// A text string for the document information: UTF-16BE with its byte order
// mark, in hexadecimal, so that any character survives.
std::string text_string(std::string_view utf8) {
  std::string out = "<FEFF";
  char hex[5];
  auto unit = [&](unsigned value) {
    std::snprintf(hex, sizeof hex, "%04X", value & 0xFFFF);
    out += hex;
  };
  for (char32_t c : code_points(utf8)) {
    if (c == NOT_A_CHARACTER) c = 0xFFFD;
    if (c >= 0x10000) {
      // A surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and whose lower ten
      // give DE00.
      c -= 0x10000;
      unit(0xD800 + static_cast<unsigned>(c >> 10));
      unit(0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  return out + ">";
}

std::string content_stream(const OnePage& page) {
  std::string stream;
  // Frames come first, so the texts are painted over them.
  for (const Frame& frame : page.frames) {
    stream += number(frame.line_width) + " w " + number(frame.x) + " " + number(frame.y) + " " +
              number(frame.width) + " " + number(frame.height) + " re S\n";
  }
  for (const Text& text : page.texts) {
    // Each text has a BT and ET of its own. BT resets the text position, so Td counts from the
    // page's corner and not from the text before.
    stream += std::string("BT /") + (text.font == Font::bold ? "F2 " : "F1 ") + number(text.size) + " Tf " +
              number(text.x) + " " + number(text.y) + " Td " + literal(win_ansi(text.text)) + " Tj ET\n";
  }
  return stream;
}

}  // namespace

std::string win_ansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) out += win_ansi_byte(next_code_point(utf8, at));
  return out;
}

// "Hi" in the regular font at 12 points: (780 + 280) * 12 / 1000 = 12.72 points.
double width_bound(std::string_view utf8, Font font, double size) {
  return units_bound(code_points(utf8), font) * size / 1000.0;
}

// Fills lines greedily: a word joins the current line if the two and one blank fit, else the line
// is closed and the word begins the next. With room for 2000 units, "aa bbb" would take 1240 + 280
// + 1860, so it becomes two lines. Empty or all-blank text gives no lines.
std::vector<std::string> wrap(std::string_view utf8, Font font, double size, double width) {
  const double line_units = width * 1000.0 / size;
  const std::u32string text = code_points(utf8);
  std::vector<std::u32string> lines;
  std::u32string line;
  auto fits = [&](std::u32string_view candidate) { return units_bound(candidate, font) <= line_units; };
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of blanks shrink to the one put back when words are joined. Only U+0020 counts; a
    // newline or tab stays inside its word.
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = text.find(' ', at);
    if (end == std::u32string::npos) end = text.size();
    std::u32string word = text.substr(at, end - at);
    at = end;
    std::u32string joined = line.empty() ? word : line + U' ' + word;
    if (fits(joined)) {
      line = std::move(joined);
      continue;
    }
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
    // A word too wide for a line of its own goes in pieces.
    while (!fits(word)) {
      // At least one character is taken even if it is wider than the line; with none taken the
      // loop would not end.
      std::size_t take = 1;
      while (take < word.size() && fits(std::u32string_view(word).substr(0, take + 1))) ++take;
      lines.push_back(word.substr(0, take));
      word.erase(0, take);
    }
    // The rest of a broken word stays open, so the next word can still join it.
    line = std::move(word);
  }
  if (!line.empty()) lines.push_back(std::move(line));

  std::vector<std::string> out;
  for (const std::u32string& piece : lines) {
    std::string encoded;
    for (char32_t c : piece) {
      // The replacement character has the same estimated width as the mark, so the measured line
      // stays valid.
      if (c == NOT_A_CHARACTER) c = 0xFFFD;
      append_utf8(encoded, c);
    }
    out.push_back(std::move(encoded));
  }
  return out;
}

std::string write_one_page(const OnePage& page) {
  const std::string stream = content_stream(page);
  // An object's number is its place here plus one. The references in these strings and in the
  // trailer (2 0 R, 7 0 R) are written out, so reordering or inserting means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " + number(page.height) +
          "] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
      "<< /Title " + text_string(page.title) + " /Producer " + text_string(page.producer) + " >>",
  };
  // A comment of bytes above 127 after the header marks the file as binary
  // for whatever transfers it.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken just before the object is appended: the table needs the offset of its first byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // One more than the objects, for entry 0, the head of the free list that the format demands.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t offset : offsets) {
    // Each entry is exactly 20 bytes, its line end included.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 7 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace marrowfen::pdf
