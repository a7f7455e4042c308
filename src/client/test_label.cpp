#include "client/test_label.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "marrowfen/version.h"
#include "platform/log/local_time.h"
#include "platform/pdf/one_page_pdf.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

constexpr double POINTS_PER_INCH = 72.0;
constexpr double POINTS_PER_MM = 72.0 / 25.4;
constexpr double SMALLEST_SIDE = 1 * POINTS_PER_INCH;
constexpr double LARGEST_SIDE = 50 * POINTS_PER_INCH;
// A value longer than this many lines ends in an ellipsis.
constexpr std::size_t VALUE_LINE_LIMIT = 4;
const std::string ELLIPSIS = "\xE2\x80\xA6";

struct NamedSize {
  const char* name;
  double width, height;  // millimetres
};
constexpr NamedSize NAMED_SIZES[] = {
    {"a4", 210, 297}, {"a5", 148, 210}, {"a6", 105, 148}, {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6},
};

// A decimal number at the front of `text` ("4", "2.25"), which it then leaves.
std::optional<double> take_number(std::string_view& text) {
  std::size_t end = 0;
  bool dot = false;
  while (end < text.size() && (text::is_ascii_digit(text[end]) || (text[end] == '.' && !dot))) {
    dot = dot || text[end] == '.';
    ++end;
  }
  if (end == 0 || (end == 1 && dot)) return std::nullopt;
  double value = 0, scale = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '.') {
      scale = 1;
      continue;
    }
    const int digit = text[i] - '0';
    if (scale == 0) {
      value = value * 10 + digit;
    } else {
      scale /= 10;
      value += digit * scale;
    }
  }
  text.remove_prefix(end);
  return value;
}

std::optional<PageSize> parse_page_size(std::string_view announced) {
  std::string text = text::ascii_lower(text::trim(announced));
  for (const NamedSize& named : NAMED_SIZES) {
    if (text == named.name) return PageSize{named.width * POINTS_PER_MM, named.height * POINTS_PER_MM};
  }
  std::string_view rest = text;
  auto skip_blanks = [&] { rest = text::trim(rest); };
  const std::optional<double> width = take_number(rest);
  skip_blanks();
  if (!width || rest.empty() || (rest.front() != 'x' && rest.front() != '*')) return std::nullopt;
  rest.remove_prefix(1);
  skip_blanks();
  const std::optional<double> height = take_number(rest);
  skip_blanks();
  if (!height) return std::nullopt;
  double unit = 0;
  if (rest.empty()) {
    unit = (*width <= 30 && *height <= 30) ? POINTS_PER_INCH : POINTS_PER_MM;
  } else if (rest == "in" || rest == "inch" || rest == "inches" || rest == "\"") {
    unit = POINTS_PER_INCH;
  } else if (rest == "mm") {
    unit = POINTS_PER_MM;
  } else if (rest == "cm") {
    unit = 10 * POINTS_PER_MM;
  } else {
    return std::nullopt;
  }
  return PageSize{*width * unit, *height * unit};
}

std::string local_time_text(double now) {
  const std::tm parts = log::local_time(static_cast<std::time_t>(std::floor(now)));
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// Drops the last UTF-8 character of `text`, never half of one.
void drop_last_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

struct Line {
  pdf::Font font;
  double size;  // in units of the page's base size
  std::string text;
  int rank;     // 1: what the label is for; 2: captions; 3: what a small label can do without
  bool wraps = false;
};

// The label's lines; an empty text is a gap of its size.
std::vector<Line> label_lines(const TestLabel& label) {
  using pdf::Font;
  return {
      {Font::bold, 2.4, "TEST LABEL", 1},
      {Font::regular, 1.2, "Marrowfen Connect", 3},
      {Font::regular, 0.6, "", 3},
      {Font::regular, 0.9, "Printer", 2},
      {Font::bold, 1.4, label.printer, 1, true},
      {Font::regular, 0.9, label.endpoint, 3, true},
      {Font::regular, 0.4, "", 2},
      {Font::regular, 0.9, "Computer", 2},
      {Font::bold, 1.4, label.computer, 1, true},
      {Font::regular, 0.4, "", 2},
      {Font::regular, 0.9, "Printed", 2},
      {Font::bold, 1.4, label.time, 1},
      {Font::regular, 0.4, "", 2},
      {Font::regular, 0.9, "Version", 2},
      {Font::bold, 1.4, "Marrowfen Connect " + label.version, 1},
      {Font::regular, 0.8, "", 3},
      {Font::regular, 0.9, "Printed from this computer to check this printer; no Marrowfen job.", 3, true},
  };
}

// Where the label's text goes: its left edge, its top and bottom, its width.
struct Area {
  double left, top, bottom, width;
};

// The texts of the lines of `rank` or less, set at `base` points per unit from
// the area's top down, a wrapped value in at most `value_lines` lines. Returns
// how far down they reach; past the area's bottom nothing is set.
double set_lines(const std::vector<Line>& lines, int rank, double base, std::size_t value_lines, const Area& area,
                 std::vector<pdf::Text>& texts) {
  double y = area.top;
  for (const Line& line : lines) {
    if (line.rank > rank) continue;
    double size = line.size * base;
    if (line.text.empty()) {
      y -= size;
      continue;
    }
    std::vector<std::string> pieces;
    if (line.wraps) {
      pieces = pdf::wrap(line.text, line.font, size, area.width);
      if (pieces.size() > value_lines) {
        pieces.resize(value_lines);
        std::string& last = pieces.back();
        while (!last.empty() && pdf::width_bound(last + ELLIPSIS, line.font, size) > area.width) {
          drop_last_character(last);
        }
        last += ELLIPSIS;
      }
    } else {
      // A line of its own shrinks to fit.
      const double wide = pdf::width_bound(line.text, line.font, size);
      if (wide > area.width) size *= area.width / wide;
      pieces = {line.text};
    }
    for (const std::string& piece : pieces) {
      y -= size;
      if (y >= area.bottom) texts.push_back({area.left, y, size, line.font, piece});
      y -= size * 0.3;
    }
  }
  return area.top - y;
}

// The label's texts on a page `shorter` points on its shorter side: everything
// at the largest size that fits, down to a smallest readable size; a label too
// small for that drops what it can do without, then keeps to its first lines.
std::vector<pdf::Text> lay_out(const std::vector<Line>& lines, double shorter, const Area& area) {
  constexpr double SMALLEST_BASE = 4.5;  // captions at 4 points
  const double height = area.top - area.bottom;
  for (int rank : {3, 2, 1}) {
    const std::size_t value_lines = rank == 1 ? 2 : VALUE_LINE_LIMIT;
    double base = std::max(shorter / 24, SMALLEST_BASE);
    for (int round = 0; round < 12; ++round) {
      std::vector<pdf::Text> texts;
      const double used = set_lines(lines, rank, base, value_lines, area, texts);
      if (used <= height) return texts;
      if (base <= SMALLEST_BASE) break;
      // The lines wrap anew at each size: a few rounds close in.
      base = std::max(base * std::max(height / used, 0.7) * 0.98, SMALLEST_BASE);
    }
  }
  std::vector<pdf::Text> texts;
  set_lines(lines, 1, SMALLEST_BASE, 1, area, texts);
  return texts;
}

}  // namespace

PageSize page_size_of(std::string_view announced) {
  const std::optional<PageSize> page = parse_page_size(announced);
  if (!page) return {};
  for (double side : {page->width, page->height}) {
    if (!(side >= SMALLEST_SIDE && side <= LARGEST_SIDE)) return {};
  }
  return *page;
}

TestLabel test_label_for(const discovery::Printer& printer, double now) {
  return {sysinfo::host_name(), printer.name, printer.endpoint, local_time_text(now), VERSION,
          page_size_of(printer.default_page_size)};
}

std::string test_label_pdf(const TestLabel& label) {
  pdf::OnePage page;
  page.width = label.page.width;
  page.height = label.page.height;
  page.title = "Marrowfen Connect test label for " + label.printer;
  page.producer = std::string("Marrowfen Connect ") + label.version;

  const double shorter = std::min(page.width, page.height);
  const double margin = shorter * 0.07;
  const Area area{margin, page.height - margin, margin, page.width - 2 * margin};
  page.texts = lay_out(label_lines(label), shorter, area);
  page.frames.push_back({margin / 2, margin / 2, page.width - margin, page.height - margin,
                         std::max(0.5, shorter / 200)});
  return pdf::write_one_page(page);
}

PrintJob test_label_job(const discovery::Printer& printer) {
  return read_job({{"id", "test-label"},
                   {"filename", TEST_LABEL_FILE_NAME},
                   {"copies", 1},
                   {"printer", {{"external_key", printer.external_key}, {"name", printer.name}}}});
}

SubmissionOutcome print_test_label(const discovery::Printer& printer, double now, http::Timeout timeout,
                                   const StopToken& stop) {
  return submit_to_printer(test_label_job(printer), test_label_pdf(test_label_for(printer, now)), printer.endpoint,
                           nullptr, timeout, stop, http::PeerRule{printer.source_address});
}

}  // namespace marrowfen::client
